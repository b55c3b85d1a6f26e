# tidecast_add_module(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [NO_UNITY])
# Builds every .cpp in the calling folder into the static library tidecast_<name>.
# Internal headers are included from src/ ("rtmp/amf.h"), public ones from include/
# (<tidecast/platform/runtime/DispatchQueue.h>), in the library exactly as in an application.
#
# The folder is compiled as a unity build: its sources are concatenated a few at a time into
# larger translation units, which parses the shared headers once per batch instead of once
# per file (most of a cold build's time). Two files of one folder therefore must not define
# the same file-local name (a static function, a name in an unnamed namespace, a macro left
# defined); give such helpers distinct names. The same holds for the sources of one test
# program (tidecast_add_test), which are batched too. NO_UNITY builds a folder file by file,
# and -DTIDECAST_UNITY_BUILD=OFF the whole tree.
option(TIDECAST_UNITY_BUILD "Compile each library folder and test program in batches of sources" ON)
set(TIDECAST_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a library folder")
# Smaller for tests: a test source is longer to compile than a library one, and a program's
# batches are what a change to one of its tests recompiles.
set(TIDECAST_TEST_UNITY_BATCH_SIZE 4 CACHE STRING "Sources per unity batch of a test program")
set_property(GLOBAL PROPERTY TIDECAST_MODULES "")

# A header lives either in include/tidecast/ (public, installed) or in src/ (internal), never in
# both: two files answering to one relative path would leave readers guessing which is meant.
file(GLOB_RECURSE tidecast_public_headers RELATIVE ${PROJECT_SOURCE_DIR}/include/tidecast
     ${PROJECT_SOURCE_DIR}/include/tidecast/*.h)
foreach(h IN LISTS tidecast_public_headers)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${h})
    message(FATAL_ERROR "${h} is both in include/tidecast/ and in src/: keep one")
  endif()
endforeach()

# The layers, lowest first: a module may depend on its own layer and those below it, never on a
# higher one (tests/package/layering_test.sh checks the includes the same way).
set(TIDECAST_LAYER_platform 0)
set(TIDECAST_LAYER_quic 1)
set(TIDECAST_LAYER_rtmp 2)
set(TIDECAST_LAYER_push 3)
set(TIDECAST_LAYER_report 4)
set(TIDECAST_LAYER_adapt 4)
set(TIDECAST_LAYER_encode 5)
set(TIDECAST_LAYER_dispatch 5)
set(TIDECAST_LAYER_netdiag 5)
set(TIDECAST_LAYER_publish 6)
set(TIDECAST_LAYER_filters 7)
set(TIDECAST_LAYER_Common 7)
set(TIDECAST_LAYER_core 8)

# The layer of a module target (tidecast_<folder>_<sub>), or "" for targets outside the layers.
function(_tidecast_layer_of target out)
  set(layer "")
  if(target MATCHES "^tidecast_([A-Za-z]+)")
    set(folder ${CMAKE_MATCH_1})
    if(DEFINED TIDECAST_LAYER_${folder})
      set(layer ${TIDECAST_LAYER_${folder}})
    endif()
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

function(tidecast_add_module name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  _tidecast_layer_of(tidecast_${name} own_layer)
  foreach(dep IN LISTS ARG_DEPS ARG_PRIVATE_DEPS)
    _tidecast_layer_of(${dep} dep_layer)
    if(NOT own_layer STREQUAL "" AND NOT dep_layer STREQUAL "" AND dep_layer GREATER own_layer)
      message(FATAL_ERROR "tidecast_${name} depends on ${dep}, a higher layer")
    endif()
  endforeach()
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  set(target tidecast_${name})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The shared library exports only what the public headers mark TIDECAST_API
  # (<tidecast/Export.h>); everything else, inline code and the dependencies' templates
  # included, stays hidden inside it.
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(TIDECAST_UNITY_BUILD AND NOT ARG_NO_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${TIDECAST_UNITY_BATCH_SIZE})
    # GCC warns when a class holds a type from an unnamed namespace outside the main source
    # file, which is what every source of a batch is; each is still compiled exactly once.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  set_property(GLOBAL APPEND PROPERTY TIDECAST_MODULES ${target})
endfunction()

# The headers nearly every test includes, compiled once for all test programs: GoogleTest
# and the standard library parts the tests use most. Only headers from outside the project
# belong here, so that editing the project's code never rebuilds it.
set(TIDECAST_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <sstream> <string> <thread>
  <vector>)
option(TIDECAST_TEST_PCH "Precompile the common test headers once for all test programs" ON)

# The target that owns the shared precompiled header. It is compiled with the flags of a test
# program (position-independent executable code, GoogleTest's definitions), which the
# compiler checks before it takes the header.
function(_tidecast_test_pch_host)
  if(TARGET tidecast_test_pch)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/tidecast_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Owns the precompiled header of the test programs.\n")
  endif()
  add_library(tidecast_test_pch OBJECT ${src})
  target_link_libraries(tidecast_test_pch PRIVATE tidecast_test_support GTest::gmock)
  # Executables are compiled with -fPIE and libraries with -fPIC; a header precompiled one
  # way is refused the other way.
  set_target_properties(tidecast_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(tidecast_test_pch PRIVATE -fPIE)
  target_precompile_headers(tidecast_test_pch PRIVATE ${TIDECAST_TEST_PCH_HEADERS})
endfunction()

# Gives a target of test code the shared precompiled header.
function(_tidecast_use_test_pch target)
  if(TIDECAST_TEST_PCH)
    _tidecast_test_pch_host()
    target_precompile_headers(${target} REUSE_FROM tidecast_test_pch)
    # A precompiled header that does not fit is silently skipped: say so instead.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# tidecast_link_tsan_suppressions(<program>)
# In a ThreadSanitizer build, links the suppressions of the uninstrumented third-party
# libraries into <program>. The runtime looks them up when the program starts, so they must be
# part of the program itself; they are compiled once for all programs, and not at all in
# other builds, which never call them.
function(tidecast_link_tsan_suppressions target)
  if(NOT TIDECAST_SANITIZE MATCHES "thread")
    return()
  endif()
  if(NOT TARGET tidecast_tsan_suppressions)
    add_library(tidecast_tsan_suppressions OBJECT ${PROJECT_SOURCE_DIR}/tests/support/tsan/TsanSuppressions.cpp)
  endif()
  target_link_libraries(${target} PRIVATE tidecast_tsan_suppressions)
endfunction()

# tidecast_add_test_objects(<name> SOURCES <files...> LIBS <targets...>)
# Test helpers that more than one test program needs, compiled once: a program takes them by
# naming <name> in its LIBS, which also gives it the calling folder as an include folder.
function(tidecast_add_test_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} tidecast_test_support GTest::gmock)
  # Compiled as the programs it goes into are, so it takes their precompiled header.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  _tidecast_use_test_pch(${name})
endfunction()

# tidecast_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                   [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest executable; each TEST becomes one CTest test so ctest -j spreads them.
# Each sanitizer-built link is costly: put a module's tests in one program unless they need
# something of their own (a suppression, an environment).
function(tidecast_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tidecast_test_support GTest::gmock)
  if(TIDECAST_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${TIDECAST_TEST_UNITY_BATCH_SIZE})
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  # Every test program carries the ThreadSanitizer suppressions of the uninstrumented libraries.
  tidecast_link_tsan_suppressions(${name})
  _tidecast_use_test_pch(${name})
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
