# tidecast_add_module(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Builds every .cpp in the calling folder into the static library tidecast_<name>.
# Headers are included from src/ ("platform/runtime/DispatchQueue.h", "rtmp/amf.h").
set_property(GLOBAL PROPERTY TIDECAST_MODULES "")

function(tidecast_add_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  set(target tidecast_${name})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY TIDECAST_MODULES ${target})
endfunction()

# tidecast_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                   [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest executable; each TEST becomes one CTest test so ctest -j spreads them.
function(tidecast_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tidecast_test_support GTest::gmock)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
