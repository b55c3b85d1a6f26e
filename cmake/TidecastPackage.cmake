# libtidecast: one shared library made of every module, installed with headers,
# a CMake package config (find_package(tidecast) -> tidecast::tidecast) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(tidecast_modules GLOBAL PROPERTY TIDECAST_MODULES)
file(WRITE ${PROJECT_BINARY_DIR}/tidecast_library.cpp
     "// The library's code lives in its module archives; these two are declared in tidecast.h.\n"
     "#include <tidecast/tidecast.h>\n#include \"filters/WispShaderStore.h\"\n"
     "extern \"C\" const char* tidecast_package_version() { return \"${PROJECT_VERSION}\"; }\n"
     "std::string tidecast_resource_directory() { return WispShaderStore::resourceDirectory(); }\n")
add_library(tidecast SHARED ${PROJECT_BINARY_DIR}/tidecast_library.cpp)
set_target_properties(tidecast PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
# Every module archive is taken whole, once; the plain module links that follow bring their
# own dependencies (zlib, fmt, ...), and archives already taken whole add nothing twice.
# (LINK_LIBRARY:WHOLE_ARCHIVE repeats archives that modules reach through each other.)
set(tidecast_module_files "")
foreach(m IN LISTS tidecast_modules)
  list(APPEND tidecast_module_files $<TARGET_FILE:${m}>)
endforeach()
target_link_libraries(tidecast PRIVATE -Wl,--whole-archive ${tidecast_module_files} -Wl,--no-whole-archive
                      ${tidecast_modules})
# The installed headers use nlohmann-json (the stream record); nothing else of the library's
# dependencies reaches them.
target_link_libraries(tidecast INTERFACE nlohmann_json::nlohmann_json)
# Applications include <tidecast/...>: only the prefix's include folder goes on their path, so
# the package's own folders (core/, platform/, ...) never collide with theirs.
target_include_directories(tidecast INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
# The public headers use C++20 (defaulted comparisons, std::span): a consumer that sets no
# standard gets it from the target.
target_compile_features(tidecast INTERFACE cxx_std_20)

install(TARGETS tidecast EXPORT tidecastTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Only the public headers: the library's internals stay in src/ and are not installed.
install(DIRECTORY include/tidecast/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tidecast
        FILES_MATCHING PATTERN "*.h")
install(EXPORT tidecastTargets NAMESPACE tidecast:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tidecast)
configure_package_config_file(cmake/tidecastConfig.cmake.in ${PROJECT_BINARY_DIR}/tidecastConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tidecast)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tidecastConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tidecastConfig.cmake ${PROJECT_BINARY_DIR}/tidecastConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tidecast)
# The .pc file finds its prefix from where it lies, so `cmake --install --prefix` works.
file(RELATIVE_PATH TIDECAST_PC_PREFIX_FROM_PCFILEDIR
     "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" TIDECAST_PC_PREFIX_FROM_PCFILEDIR "${TIDECAST_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(cmake/tidecast.pc.in ${PROJECT_BINARY_DIR}/tidecast.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tidecast.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Run-time resources (the beauty filter's shader pieces), found by the library beside itself.
install(DIRECTORY resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tidecast)
