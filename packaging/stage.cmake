# Fills the add-on's unpack directory afresh and packs it as a tarball whose entries all lie below
# the directory's own name. Run by the usbpackage target with DIR, TARBALL, STRIP (may be empty),
# PROGRAMS, DATA, README, MAN and VERSION (the project's, written into the manual pages' headers).
file(REMOVE_RECURSE ${DIR})
file(REMOVE ${TARBALL})
file(MAKE_DIRECTORY ${DIR}/man/man8)

foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  file(COPY_FILE ${program} ${DIR}/${name})
  if(STRIP)
    execute_process(COMMAND ${STRIP} --strip-debug ${DIR}/${name} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(CHMOD ${DIR}/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endforeach()

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(data IN LISTS DATA)
  get_filename_component(name ${data} NAME)
  file(COPY_FILE ${data} ${DIR}/${name})
  file(CHMOD ${DIR}/${name} PERMISSIONS ${readable})
endforeach()
if(NOT VERSION)
  message(FATAL_ERROR "stage.cmake: VERSION is not set")
endif()
# The README names the version and the libraries built in, as the reporter (which carries them
# all) reports them itself; where the build cannot run its own programs it points at --version.
execute_process(COMMAND ${DIR}/qvusbreport --version OUTPUT_VARIABLE about RESULT_VARIABLE ran ERROR_QUIET)
set(built_in "")
if(ran EQUAL 0)
  # Past the first line, the program's own version.
  string(FIND "${about}" "\n" eol)
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${about}" ${eol} -1 about)
  string(STRIP "${about}" about)
  string(REPLACE "\n" ";" about "${about}")
  foreach(line IN LISTS about)
    string(APPEND built_in "    ${line}\n")
  endforeach()
else()
  set(built_in "    (./qvusbreport --version lists them)\n")
endif()
file(READ ${README} text)
string(REPLACE "@QV_VERSION@" "${VERSION}" text "${text}")
string(REPLACE "@QV_BUILT_IN@\n" "${built_in}" text "${text}")
file(WRITE ${DIR}/README "${text}")
file(CHMOD ${DIR}/README PERMISSIONS ${readable})
foreach(page IN LISTS MAN)
  get_filename_component(name ${page} NAME)
  # The pages name the version they describe; the sources leave it to the build.
  file(READ ${page} text)
  string(REPLACE "@QV_VERSION@" "${VERSION}" text "${text}")
  file(WRITE ${DIR}/man/man8/${name} "${text}")
  file(CHMOD ${DIR}/man/man8/${name} PERMISSIONS ${readable})
endforeach()

# Whatever the builder's umask, only the owner may change the directories.
file(CHMOD ${DIR} ${DIR}/man ${DIR}/man/man8 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The entries belong to root whoever built them: root unpacks and runs them, and files left to a
# build user could be swapped by that user before root runs usbsetup.
get_filename_component(parent ${DIR} DIRECTORY)
get_filename_component(top ${DIR} NAME)
execute_process(COMMAND tar --create --gzip --file ${TARBALL} --owner=0 --group=0 --numeric-owner --sort=name
                        -- ${top}
                WORKING_DIRECTORY ${parent} COMMAND_ERROR_IS_FATAL ANY)
