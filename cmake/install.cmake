# The driver library as a CMake package: `cmake --install build --prefix P` writes the libraries,
# the headers under include/nerio2/ and lib/cmake/nerio2/, and another project then uses
#   find_package(nerio2 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE nerio2::sdk)
# Everything lands below the prefix; files outside it (/etc) belong to the Debian package alone.
include(CMakePackageConfigHelpers)

set(NERIO2_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nerio2)
install(TARGETS nerio2_platform nerio2 EXPORT nerio2Targets COMPONENT sdk
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/NERIO2_SDK/include/ COMPONENT sdk
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nerio2 FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform/ COMPONENT sdk
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nerio2/platform FILES_MATCHING PATTERN "*.h")
install(EXPORT nerio2Targets NAMESPACE nerio2:: DESTINATION ${NERIO2_CMAKE_DIR} COMPONENT sdk)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nerio2Config.cmake.in
    ${CMAKE_BINARY_DIR}/package/nerio2Config.cmake INSTALL_DESTINATION ${NERIO2_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/nerio2ConfigVersion.cmake
    VERSION ${NERIO2_SDK_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/nerio2Config.cmake
              ${CMAKE_BINARY_DIR}/package/nerio2ConfigVersion.cmake
        DESTINATION ${NERIO2_CMAKE_DIR} COMPONENT sdk)
