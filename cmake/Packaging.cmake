# The installed layout and the packages made of it.
#
# `cmake --install` lays out one relocatable folder: the window `tarvik`, `tarvik-flash` and
# `tarvik-pack` side by side at the top of the prefix, where the vendor's `tarvik.key` and package
# go too (the programs look for them beside their own executable). On Linux the udev rule comes
# along under lib/udev/rules.d for the user to install.
#
# On Linux CPack makes a .tar.gz of that folder and a .deb that installs it under /opt/tarvik and
# adds what only a system-wide installation has: launchers in /usr/bin, the udev rule where udev
# reads it, a desktop entry with the packages' file type, and the icon. Those go into the component
# "system", which plain `cmake --install` leaves out, so installing into a folder never writes
# outside it.
#
# For Windows CPack makes a .zip of the folder and an installer that puts it into Program Files,
# with a Start menu entry for the window and an uninstaller. The executables are linked statically
# (cmake/mingw-w64-x86_64.cmake) and need no DLL but the system's.

set(TARVIK_VENDOR_KEY "" CACHE FILEPATH "Key file to ship as tarvik.key beside the programs (optional)")
set(TARVIK_VENDOR_PACKAGE "" CACHE FILEPATH "Firmware package to ship beside the programs (optional)")
set(TARVIK_PACKAGE_MAINTAINER "Tarvik maintainers <tarvik@localhost>" CACHE STRING
    "Maintainer named in the packages")

# Every program the build makes: the window only where there is one for the platform.
set(TARVIK_INSTALLED_PROGRAMS)
foreach(_program tarvik tarvik-flash tarvik-pack)
  if(TARGET ${_program})
    list(APPEND TARVIK_INSTALLED_PROGRAMS ${_program})
  endif()
endforeach()
install(TARGETS ${TARVIK_INSTALLED_PROGRAMS} RUNTIME DESTINATION . COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT runtime)

if(TARVIK_VENDOR_KEY)
  install(FILES ${TARVIK_VENDOR_KEY} DESTINATION . RENAME tarvik.key COMPONENT runtime)
endif()
if(TARVIK_VENDOR_PACKAGE)
  get_filename_component(_package_name ${TARVIK_VENDOR_PACKAGE} NAME)
  if(NOT _package_name MATCHES "\\.gini")
    message(FATAL_ERROR "TARVIK_VENDOR_PACKAGE: the programs find a package only if its name contains \".gini\"")
  endif()
  install(FILES ${TARVIK_VENDOR_PACKAGE} DESTINATION . COMPONENT runtime)
  # Its signature goes with it: a key file that names a public key accepts the package only so.
  if(EXISTS ${TARVIK_VENDOR_PACKAGE}.sig)
    install(FILES ${TARVIK_VENDOR_PACKAGE}.sig DESTINATION . COMPONENT runtime)
  endif()
endif()

set(CPACK_PACKAGE_NAME "tarvik")
set(CPACK_PACKAGE_VENDOR "Tarvik")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writes a new firmware image into a USB device over HID or a serial port")
set(CPACK_PACKAGE_CONTACT ${TARVIK_PACKAGE_MAINTAINER})
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR "ZIP;NSIS")
  # One folder, installed whole: there are no parts to choose.
  set(CPACK_MONOLITHIC_INSTALL ON)
  # The same folder and uninstall entry for every version, so that a new one replaces the old.
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tarvik")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Tarvik")
  set(CPACK_NSIS_PACKAGE_NAME "Tarvik")
  set(CPACK_NSIS_DISPLAY_NAME "Tarvik")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  # A 64-bit Unicode installer: it installs 64-bit programs, writes the 64-bit registry, and
  # starts where no 32-bit subsystem is.
  # CPack pastes the argument into a command line that it splits at spaces not escaped with a
  # backslash; without CPACK_VERBATIM_VARIABLES the backslash would not reach it.
  set(CPACK_VERBATIM_VARIABLES ON)
  set(CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS "-XTarget\\ amd64-unicode")
  set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
  set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
  # The folder installed into, whichever the user chose (a folder of its own outside Program Files
  # would inherit its parent's entries, on C:\ "Authenticated Users: Modify"), gets its own
  # protected access list before anything is put in it: administrators and SYSTEM full control,
  # users read and execute, for the folder and everything in it. The key file that decides what
  # the programs trust lies there. The installation stops if the list cannot be set.
  set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS [=[
  CreateDirectory "$INSTDIR"
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", i 1, *p .r0, p 0) i .r1'
  StrCmp $1 0 tarvik_acl_failed
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r0, *i .r2, *p .r3, *i .r4) i .r1'
  StrCmp $1 0 tarvik_acl_failed
  System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000004, p 0, p 0, p r3, p 0) i .r1'
  System::Call 'kernel32::LocalFree(p r0)'
  StrCmp $1 0 tarvik_acl_set
  tarvik_acl_failed:
  MessageBox MB_ICONSTOP "Cannot set the access list of $INSTDIR." /SD IDOK
  Abort
  tarvik_acl_set:
]=])
  set(CPACK_NSIS_MUI_ICON ${TARVIK_ICON_FILE})
  set(CPACK_NSIS_MUI_UNIICON ${TARVIK_ICON_FILE})
  if(TARGET tarvik)
    set(CPACK_NSIS_MENU_LINKS "tarvik.exe" "Tarvik")
    set(CPACK_NSIS_INSTALLED_ICON_NAME "tarvik.exe")
  else()
    # The list of installed programs shows the uninstaller's icon, which is the program's.
    set(CPACK_NSIS_INSTALLED_ICON_NAME "Uninstall.exe")
  endif()
else()
  set(TARVIK_DEB_PREFIX "/opt/tarvik" CACHE PATH "Where the .deb puts the programs")

  # System-wide pieces: absolute paths, installed only into the .deb.
  foreach(_program IN LISTS TARVIK_INSTALLED_PROGRAMS)
    set(TARVIK_LAUNCH_TARGET "${TARVIK_DEB_PREFIX}/${_program}")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/tarvik-launcher.in
                   ${PROJECT_BINARY_DIR}/packaging/launchers/${_program} @ONLY)
    install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/launchers/${_program}
            DESTINATION /usr/bin COMPONENT system EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-tarvik-bootloader.rules
          DESTINATION /usr/lib/udev/rules.d COMPONENT system EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvik.desktop
          DESTINATION /usr/share/applications COMPONENT system EXCLUDE_FROM_ALL)
  # The file type of packages, so that a file manager offers the window for them; the system's
  # shared-mime-info picks it up by itself when the .deb is installed.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvik-mime.xml
          DESTINATION /usr/share/mime/packages RENAME tarvik.xml COMPONENT system EXCLUDE_FROM_ALL)
  foreach(_size 16 32 48 256)
    install(FILES ${PROJECT_SOURCE_DIR}/src/resources/tarvik-${_size}.png
            DESTINATION /usr/share/icons/hicolor/${_size}x${_size}/apps RENAME tarvik.png
            COMPONENT system EXCLUDE_FROM_ALL)
  endforeach()

  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The window needs a platform plugin, which no library dependency names.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # Settings that differ between the two generators are made when CPack runs each of them.
  set(TARVIK_CPACK_DEB_PREFIX ${TARVIK_DEB_PREFIX})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack-project-config.cmake.in
                 ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
endif()

include(CPack)
