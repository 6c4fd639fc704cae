# What keeps the builds short, applied to every C++ target once all are declared.
#
# Precompiled headers: the heavy third-party headers (nlohmann-json, GoogleTest and GoogleMock)
# and the standard headers everything uses are parsed once per build instead of once per file.
# Two headers are made, one for the product and its helpers and one for the tests (the product
# never sees GoogleTest's macros), and every C++ target reuses one of them. A target is a test
# when it links GoogleTest.
#
# Test code itself (the tests' own files, not the product code they link) is compiled without
# optimisation in every build: it runs for moments, and optimising GoogleTest's and GoogleMock's
# templates took a large share of the optimised builds' time. The product is compiled as the
# build type says.
option(QV_PCH "Precompile the heavy third-party headers once per build" ON)

set(qv_pch_headers <algorithm> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <utility> <vector> <nlohmann/json.hpp>)

function(qv_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qv_collect_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(qv_tune_build)
  qv_collect_targets("${PROJECT_SOURCE_DIR}" targets)

  if(QV_PCH)
    # The headers are compiled with what every target has: threads (-pthread) and RE2's flags.
    add_library(qv_pch_product OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch.cc")
    target_link_libraries(qv_pch_product PRIVATE Threads::Threads PkgConfig::RE2 nlohmann_json::nlohmann_json)
    target_precompile_headers(qv_pch_product PRIVATE ${qv_pch_headers})

    add_library(qv_pch_test OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch.cc")
    target_compile_options(qv_pch_test PRIVATE -O0)
    target_link_libraries(qv_pch_test PRIVATE Threads::Threads PkgConfig::RE2 nlohmann_json::nlohmann_json GTest::gmock)
    target_precompile_headers(qv_pch_test PRIVATE ${qv_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
  endif()

  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cc$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs MATCHES "GTest::")
      target_compile_options(${target} PRIVATE -O0)
      set(kind test)
    else()
      set(kind product)
    endif()
    if(QV_PCH)
      # -pthread (_REENTRANT) as the headers were compiled with, also where no library brings it.
      target_compile_options(${target} PRIVATE -pthread)
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM qv_pch_${kind})
    endif()
  endforeach()
endfunction()
