# The installed layout and the packages made of it.
#
# `cmake --install` lays out one relocatable folder: the window `tarvik`, `tarvik-flash` and
# `tarvik-pack` side by side at the top of the prefix, where the vendor's `tarvik.key` and package
# go too (the programs look for them beside their own executable), with LICENSE, the third-party
# notices, and under doc/ the user pages and the manual pages as plain text. On Linux the udev rule
# comes along under lib/udev/rules.d for the user to install.
#
# On Linux CPack makes a .tar.gz of that folder and a .deb that installs the programs under
# /opt/tarvik and adds what only a system-wide installation has, as Debian lays it out: launchers
# in /usr/bin, the udev rule where udev reads it, a desktop entry with the packages' file type, the
# icon, the manual pages, bash completion, and the user pages with the copyright file and the
# changelog in /usr/share/doc/tarvik. Those go into the component "system", which plain
# `cmake --install` leaves out, so installing into a folder never writes outside it; the folder's
# own copies (its documents, the udev rule to install by hand) are the component "folder", which
# the .deb leaves out.
#
# For Windows CPack makes a .zip of the folder and an installer that puts it into Program Files,
# with a Start menu entry for the window and an uninstaller. The executables are linked statically
# (cmake/mingw-w64-x86_64.cmake) and need no DLL but the system's.

set(TARVIK_VENDOR_KEY "" CACHE FILEPATH "Key file to ship as tarvik.key beside the programs (optional)")
set(TARVIK_VENDOR_PACKAGE "" CACHE FILEPATH "Firmware package to ship beside the programs (optional)")
# The default names the project at a reserved domain that receives no mail: a vendor who ships the
# .deb names themselves.
set(TARVIK_PACKAGE_MAINTAINER "Tarvik authors <tarvik@tarvik.invalid>" CACHE STRING
    "Maintainer named in the packages: Name <address>")

# Every program, each with its manual page docs/man/<program>.1 (see docs/develop.md).
set(TARVIK_PROGRAMS tarvik tarvik-flash tarvik-pack)
# The command-line tools among them, each with its completion packaging/bash-completion/<program>.
set(TARVIK_COMMAND_LINE_TOOLS tarvik-flash tarvik-pack)
# The pages for those who use the programs; the README and the developers' pages stay with the
# sources.
set(TARVIK_USER_PAGES cli.md linux-devices.md vendor.md window.md windows.md)

# Every program the build makes: the window only where there is one for the platform.
set(TARVIK_INSTALLED_PROGRAMS)
foreach(_program IN LISTS TARVIK_PROGRAMS)
  if(TARGET ${_program})
    list(APPEND TARVIK_INSTALLED_PROGRAMS ${_program})
  endif()
endforeach()
install(TARGETS ${TARVIK_INSTALLED_PROGRAMS} RUNTIME DESTINATION . COMPONENT runtime)

# The manual pages: roff for man, compressed as Debian installs them, and plain text for the folder.
find_program(TARVIK_GROFF groff REQUIRED)
find_program(TARVIK_GZIP gzip REQUIRED)
set(_man_outputs)
foreach(_program IN LISTS TARVIK_INSTALLED_PROGRAMS)
  set(_page ${PROJECT_SOURCE_DIR}/docs/man/${_program}.1)
  if(NOT EXISTS ${_page})
    message(FATAL_ERROR "${_program} has no manual page ${_page} (see docs/develop.md)")
  endif()
  set(_text ${PROJECT_BINARY_DIR}/doc/${_program}.txt)
  set(_compressed ${PROJECT_BINARY_DIR}/man/${_program}.1.gz)
  # Plain text without overstriking or escape sequences, not hyphenated, as any editor shows it.
  add_custom_command(OUTPUT ${_text} ${_compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "\"$1\" -man -Tascii -P-cbou -rHY=0 -ww -z \"$2\" 2>&1 >/dev/null | grep . && exit 1; \"$1\" -man -Tascii -P-cbou -rHY=0 \"$2\" >\"$3\" && \"$4\" -9n <\"$2\" >\"$5\""
            sh ${TARVIK_GROFF} ${_page} ${_text} ${TARVIK_GZIP} ${_compressed}
    DEPENDS ${_page}
    COMMENT "Manual page ${_program}.1"
    VERBATIM)
  list(APPEND _man_outputs ${_text} ${_compressed})
  install(FILES ${_text} DESTINATION doc COMPONENT folder)
endforeach()
add_custom_target(tarvik_manual_pages ALL DEPENDS ${_man_outputs})

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT folder)
foreach(_page IN LISTS TARVIK_USER_PAGES)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/${_page} DESTINATION doc COMPONENT folder)
endforeach()

# The notices of what the programs are made with. The Linux programs link nothing statically: the
# machine-readable copyright file names what they use from Debian. The Windows programs carry
# libraries of their own, each with its notice in packaging/notices/; SQLite joins this list
# (packaging/notices/sqlite.txt) once the record store links it.
set(TARVIK_STATIC_NOTICES libsodium.txt mingw-w64-runtime.txt gcc-runtime.txt)
if(WIN32)
  set(_notices "Tarvik for Windows: the libraries linked statically into its programs, with their notices.\n")
  foreach(_notice IN LISTS TARVIK_STATIC_NOTICES)
    set(_file ${PROJECT_SOURCE_DIR}/packaging/notices/${_notice})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_file})
    file(READ ${_file} _text)
    string(APPEND _notices "\n\n${_text}")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt CONTENT "${_notices}" @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION . COMPONENT folder)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION . RENAME THIRD-PARTY-NOTICES.txt
          COMPONENT folder)
endif()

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
  # Debian's places for the documents, the manual pages and the completions.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION /usr/share/doc/tarvik COMPONENT system EXCLUDE_FROM_ALL)
  # The project makes its own .deb from its own sources: by Debian's terms a native package, whose
  # version has no Debian revision and whose changelog is installed as changelog.gz. The newest
  # entry is the release being packaged.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog _newest LIMIT_COUNT 1)
  if(NOT _newest MATCHES "^tarvik \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog has no entry for ${PROJECT_VERSION} at its top: ${_newest}")
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND sh -c "\"$1\" -9n <\"$2\" >\"$3\""
            sh ${TARVIK_GZIP} ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
            ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    VERBATIM)
  add_custom_target(tarvik_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION /usr/share/doc/tarvik COMPONENT system EXCLUDE_FROM_ALL)
  foreach(_page IN LISTS TARVIK_USER_PAGES)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${_page}
            DESTINATION /usr/share/doc/tarvik COMPONENT system EXCLUDE_FROM_ALL)
  endforeach()
  foreach(_program IN LISTS TARVIK_INSTALLED_PROGRAMS)
    install(FILES ${PROJECT_BINARY_DIR}/man/${_program}.1.gz
            DESTINATION /usr/share/man/man1 COMPONENT system EXCLUDE_FROM_ALL)
  endforeach()
  foreach(_tool IN LISTS TARVIK_COMMAND_LINE_TOOLS)
    if(NOT TARGET ${_tool})
      continue()
    endif()
    set(_completion ${PROJECT_SOURCE_DIR}/packaging/bash-completion/${_tool})
    if(NOT EXISTS ${_completion})
      message(FATAL_ERROR "${_tool} has no bash completion ${_completion} (see docs/develop.md)")
    endif()
    install(FILES ${_completion}
            DESTINATION /usr/share/bash-completion/completions COMPONENT system EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
          DESTINATION /usr/share/lintian/overrides RENAME tarvik COMPONENT system EXCLUDE_FROM_ALL)
  foreach(_size 16 32 48 256)
    install(FILES ${PROJECT_SOURCE_DIR}/src/resources/tarvik-${_size}.png
            DESTINATION /usr/share/icons/hicolor/${_size}x${_size}/apps RENAME tarvik.png
            COMPONENT system EXCLUDE_FROM_ALL)
  endforeach()

  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  # The extended description, in lines Debian's tools show unwrapped; CPack puts the summary above.
  string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tarvik writes a new firmware image into a USB device, over USB HID or a"
    "serial port: one device, or a whole production line of them in Repeat mode"
    "or several at once. It reads an enciphered firmware package, sends the"
    "device into its boot loader and drives the boot loader until the whole"
    "image is written and acknowledged. An installation whose key file names"
    "the vendor's public key accepts only packages the vendor signed."
    "."
    "This package contains the window (English and Simplified Chinese),"
    "tarvik-flash for terminals, scripts and production lines, and tarvik-pack,"
    "which makes, inspects and signs packages.")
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
