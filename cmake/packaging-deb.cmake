# Debian package for a Linux PC (cpack -G DEB in the native build): the three programs, the
# example configuration as /etc/nerio2/, a system user with its working folder /var/lib/nerio2
# and a systemd unit.
set(_pkg ${PROJECT_SOURCE_DIR}/packaging/linux)
foreach(t nerio2_measure nerio2_sim nerio2_analyze)
    if(TARGET ${t})
        install(TARGETS ${t} RUNTIME DESTINATION bin)
    endif()
endforeach()
# The plant configuration (a server mode, the lidar address to edit), not the simulator example.
# /etc is outside any install prefix: only the package writes there, never `cmake --install`.
install(FILES ${PROJECT_SOURCE_DIR}/examples/plant/config ${PROJECT_SOURCE_DIR}/examples/config/speed.txt
        DESTINATION /etc/nerio2 COMPONENT deb_config EXCLUDE_FROM_ALL)
install(FILES ${_pkg}/nerio2-measure.service DESTINATION lib/systemd/system)
install(FILES ${_pkg}/nerio2.sysusers DESTINATION lib/sysusers.d RENAME nerio2.conf)
install(FILES ${_pkg}/nerio2.tmpfiles DESTINATION lib/tmpfiles.d RENAME nerio2.conf)
# Debian's documentation: copyright as it is, the changelog compressed without a time stamp.
set(_changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
file(WRITE ${_changelog}
     "nerio2-measure (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n"
     " -- nerio2_measure maintainers <maintainers@nerio2.invalid>  Mon, 21 Dec 2026 00:00:00 +0000\n")
execute_process(COMMAND gzip -9nf ${_changelog})
install(FILES ${_pkg}/copyright ${_changelog}.gz ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION share/doc/nerio2-measure)
# The pages the README links to, so that its links work where it is installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/nerio2-measure/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.json" PATTERN "*.yaml")
install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION share/doc/nerio2-measure/sim)

set(CPACK_GENERATOR DEB)
# One package with the programs and their configuration; the driver's development files (the
# component sdk) are for `cmake --install` and stay out of it.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb_config;/")
set(CPACK_PACKAGE_NAME nerio2-measure)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "nerio2_measure maintainers <maintainers@nerio2.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lidar measurement service for goods on a conveyor")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Counts boxes in a stack and checks the fill of slices from the point cloud\nof a Nerio2 2-D scanning lidar: TCP and HTTP command servers, a lidar\nsimulator and an offline re-analysis tool. Runs as the systemd service\nnerio2-measure.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers and systemd-tmpfiles make the user and the folder in postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm ${_pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
