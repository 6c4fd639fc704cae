# The libraries of a self-contained build (QV_STATIC): the four shipped programs link with -static,
# so they load nothing from the endpoint and start on any Linux of any distribution. Everything in
# the build links the same static archives (tests exercise what ships): Debian's libre2.a, libssl.a,
# libcrypto.a, libcares.a and libz.a, and a small libcurl built from Debian's curl source package
# by staticcurl.sh, cached outside the tree. The targets keep the names the dynamic builds give the
# system libraries (PkgConfig::RE2, PkgConfig::QV_LIBSSL, ...), so the folders' own CMakeLists stay
# as they are.

# Debian's name of the build's architecture.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
  set(qv_deb_arch i386)
elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "x86_64-linux-gnu")
  set(qv_deb_arch amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE qv_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# The built-in versions, for the programs' --version: Debian's package versions of what they
# carry. OpenSSL, curl and c-ares also tell theirs at run time; RE2 does not, hence QV_RE2_VERSION,
# a compile definition of qvutils_base in every build.
function(qv_package_version var package)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}:${qv_deb_arch}
    OUTPUT_VARIABLE version RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0 OR version STREQUAL "")
    message(FATAL_ERROR "dpkg-query finds no ${package}:${qv_deb_arch} (run scripts/setup)")
  endif()
  set(${var} "${version}" CACHE INTERNAL "Debian's version of ${package}")
endfunction()
qv_package_version(QV_RE2_VERSION libre2-dev)

if(NOT QV_STATIC)
  return()
endif()
if(NOT qv_deb_arch MATCHES "^(amd64|i386)$")
  message(FATAL_ERROR "QV_STATIC: no static build for ${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
if(qv_deb_arch STREQUAL "i386")
  set(qv_curl_cc "${CMAKE_C_COMPILER} -m32")
else()
  set(qv_curl_cc "${CMAKE_C_COMPILER}")
endif()

function(qv_static_archive target file)
  find_library(QV_STATIC_${target} NAMES ${file} NO_CACHE REQUIRED
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH)
  add_library(PkgConfig::${target} STATIC IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${target} PROPERTIES IMPORTED_LOCATION ${QV_STATIC_${target}})
  if(ARGN)
    set_target_properties(PkgConfig::${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${ARGN}")
  endif()
endfunction()

# The cached libcurl: built once per curl source version and script, minutes the first time.
message(STATUS "Static libcurl for ${qv_deb_arch} (built on the first run, then cached)")
execute_process(
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/staticcurl.sh ${qv_deb_arch} ${qv_curl_cc}
  OUTPUT_VARIABLE qv_curl_dir
  RESULT_VARIABLE qv_curl_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT qv_curl_result EQUAL 0)
  message(FATAL_ERROR "cmake/staticcurl.sh failed (${qv_curl_result}); see its messages above")
endif()
string(REGEX REPLACE ".*\n" "" qv_curl_dir "${qv_curl_dir}")
message(STATUS "Static libcurl: ${qv_curl_dir}")

qv_static_archive(QV_LIBCRYPTO libcrypto.a Threads::Threads ${CMAKE_DL_LIBS})
qv_static_archive(QV_LIBSSL libssl.a PkgConfig::QV_LIBCRYPTO)
qv_static_archive(QV_LIBCARES libcares.a)
qv_static_archive(QV_LIBZ libz.a)
qv_static_archive(RE2 libre2.a Threads::Threads)
# As re2.pc says: its headers are compiled with -pthread (the precompiled headers count on it).
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_COMPILE_OPTIONS -pthread)

add_library(PkgConfig::QV_LIBCURL STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::QV_LIBCURL PROPERTIES
  IMPORTED_LOCATION ${qv_curl_dir}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${qv_curl_dir}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "PkgConfig::QV_LIBSSL;PkgConfig::QV_LIBCARES;PkgConfig::QV_LIBZ;Threads::Threads")

qv_package_version(QV_OPENSSL_VERSION libssl-dev)
qv_package_version(QV_CARES_VERSION libc-ares-dev)
file(READ ${qv_curl_dir}/VERSION qv_curl_version)
string(STRIP "${qv_curl_version}" qv_curl_version)
set(QV_CURL_VERSION "${qv_curl_version}" CACHE INTERNAL "Debian's version of the curl source built in")

# The shipped programs: fully static.
function(qv_link_static)
  foreach(program IN LISTS ARGN)
    target_link_options(${program} PRIVATE -static)
  endforeach()
endfunction()
