cmake_minimum_required(VERSION 3.25)
project(tidecast_consumer LANGUAGES CXX)
# No C++ standard set here: the imported target asks for the one its headers need.
find_package(tidecast 0.1 REQUIRED)
# Only the prefix's include folder, once: the headers are named <tidecast/...>.
get_target_property(tidecast_includes tidecast::tidecast INTERFACE_INCLUDE_DIRECTORIES)
if(NOT tidecast_includes MATCHES "^[^;]*/include$")
  message(FATAL_ERROR "tidecast::tidecast's include folders are not just <prefix>/include: ${tidecast_includes}")
endif()
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE tidecast::tidecast)
