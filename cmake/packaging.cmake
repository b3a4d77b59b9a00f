# Release package for the Windows PC: one ZIP with the programs, the plant configuration, the
# simulator example and a short how-to. Build it from the cross build directory:
#   cmake --build build-win --target package
if(NOT WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/packaging-deb.cmake)
    return()
endif()

foreach(t nerio2_measure nerio2_sim nerio2_analyze)
    if(TARGET ${t})
        install(TARGETS ${t} RUNTIME DESTINATION .)
    else()
        message(WARNING "release package: target ${t} does not exist yet and is left out")
    endif()
endforeach()
# The working configuration is the plant one (the TCP server, the lines to edit marked EDIT),
# never the simulator example, which would make one check against 127.0.0.1 and end. The
# example stays beside it as a working folder of its own for trying the simulator.
install(FILES ${PROJECT_SOURCE_DIR}/examples/plant/config
              ${PROJECT_SOURCE_DIR}/examples/config/speed.txt DESTINATION config)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/config/ DESTINATION simulator/config)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
# One package with everything installed, the driver's development files (component sdk)
# included: in component mode the NSIS generator would replace the defines below with its own.
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_PACKAGE_NAME nerio2_measure)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME nerio2_measure-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)

# Installer (cpack -G NSIS, Debian's nsis): programs under Program Files, the working folder
# C:\ProgramData\nerio2_measure with the plant configuration and, in simulator\, the simulator
# example (an existing configuration of either is kept), an optional service with a firewall
# rule (/SERVICE=1 when silent), Start-menu entries. The uninstaller removes programs and
# service; config\, simulator\ and data\ in the working folder stay.
set(CPACK_PACKAGE_INSTALL_DIRECTORY nerio2_measure)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "nerio2_measure ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "nerio2_measure")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# A 64-bit installer like the programs (Debian's nsis ships the amd64 stubs).
set(CPACK_NSIS_DEFINES "Unicode true\nTarget amd64-unicode\n!include FileFunc.nsh")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
  SetShellVarContext all
  CreateDirectory \"$APPDATA\\nerio2_measure\"
  CreateDirectory \"$APPDATA\\nerio2_measure\\config\"
  CreateDirectory \"$APPDATA\\nerio2_measure\\data\"
  IfFileExists \"$APPDATA\\nerio2_measure\\config\\config\" n2_cfg_kept
    CopyFiles /SILENT \"$INSTDIR\\config\\*.*\" \"$APPDATA\\nerio2_measure\\config\"
  n2_cfg_kept:
  CreateDirectory \"$APPDATA\\nerio2_measure\\simulator\\config\"
  IfFileExists \"$APPDATA\\nerio2_measure\\simulator\\config\\config\" n2_sim_kept
    CopyFiles /SILENT \"$INSTDIR\\simulator\\config\\*.*\" \"$APPDATA\\nerio2_measure\\simulator\\config\"
  n2_sim_kept:
  nsExec::Exec 'icacls \"$APPDATA\\nerio2_measure\" /grant *S-1-5-32-545:(OI)(CI)M'
  Pop $0
  \${GetParameters} $R0
  ClearErrors
  \${GetOptions} $R0 \"/SERVICE=\" $R1
  IfErrors 0 n2_opt_given
    StrCpy $R1 \"0\"
    IfSilent n2_opt_given
    MessageBox MB_YESNO|MB_ICONQUESTION \"Run nerio2_measure as a Windows service (starts at boot, restarted after a failure) and let its server port through the firewall?\" /SD IDNO IDNO n2_opt_given
    StrCpy $R1 \"1\"
  n2_opt_given:
  StrCmp $R1 \"1\" 0 n2_no_service
    nsExec::ExecToLog '\"$INSTDIR\\nerio2_measure.exe\" --install-service --workdir \"$APPDATA\\nerio2_measure\"'
    Pop $0
    nsExec::Exec 'netsh advfirewall firewall add rule name=\"nerio2_measure\" dir=in action=allow protocol=TCP program=\"$INSTDIR\\nerio2_measure.exe\" enable=yes'
    Pop $0
  n2_no_service:
]=])
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
  SetShellVarContext all
  nsExec::ExecToLog '\"$INSTDIR\\nerio2_measure.exe\" --uninstall-service'
  Pop $0
  nsExec::Exec 'netsh advfirewall firewall delete rule name=\"nerio2_measure\"'
  Pop $0
]=])
set(CPACK_NSIS_CREATE_ICONS_EXTRA [=[
  SetShellVarContext all
  CreateShortCut \"$SMPROGRAMS\\$STARTMENU_FOLDER\\nerio2_measure console.lnk\" \"$INSTDIR\\nerio2_measure.exe\" '--workdir \"$APPDATA\\nerio2_measure\"'
  CreateShortCut \"$SMPROGRAMS\\$STARTMENU_FOLDER\\README.lnk\" \"$INSTDIR\\README-windows.txt\"
  CreateShortCut \"$SMPROGRAMS\\$STARTMENU_FOLDER\\Data folder.lnk\" \"$APPDATA\\nerio2_measure\"
  WriteINIStr \"$SMPROGRAMS\\$STARTMENU_FOLDER\\Dashboard.url\" \"InternetShortcut\" \"URL\" \"http://127.0.0.1:9602/\"
]=])
set(CPACK_NSIS_DELETE_ICONS_EXTRA [=[
  SetShellVarContext all
  Delete \"$SMPROGRAMS\\$MUI_TEMP\\nerio2_measure console.lnk\"
  Delete \"$SMPROGRAMS\\$MUI_TEMP\\README.lnk\"
  Delete \"$SMPROGRAMS\\$MUI_TEMP\\Data folder.lnk\"
  Delete \"$SMPROGRAMS\\$MUI_TEMP\\Dashboard.url\"
]=])
include(CPack)
