# Makes the .tar.gz and the .deb and looks inside: the archive is the relocatable folder alone;
# the .deb puts the programs under DEB_PREFIX, launchers that run them from there in /usr/bin,
# the udev rule where udev reads it, the desktop entry and the icons.

find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message("dpkg-deb is not installed: the .deb cannot be built")
  cmake_language(EXIT 77)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
                WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}\n${err}")
endif()

file(GLOB archive ${WORK_DIR}/*.tar.gz)
file(GLOB deb ${WORK_DIR}/*.deb)
list(LENGTH archive archives)
list(LENGTH deb debs)
if(NOT archives EQUAL 1 OR NOT debs EQUAL 1)
  message(FATAL_ERROR "expected one .tar.gz and one .deb, found: ${archive} ${deb}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archive} OUTPUT_VARIABLE archived RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT archived MATCHES "/tarvik-flash\n" OR NOT archived MATCHES "/tarvik-pack\n"
   OR NOT archived MATCHES "/lib/udev/rules.d/70-tarvik-bootloader.rules\n" OR archived MATCHES "/usr/")
  message(FATAL_ERROR "the archive is not the installed folder:\n${archived}")
endif()

execute_process(COMMAND ${DPKG_DEB} -c ${deb} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb cannot read ${deb}")
endif()
foreach(path
    ".${DEB_PREFIX}/tarvik-flash" ".${DEB_PREFIX}/tarvik-pack" "./usr/bin/tarvik-flash" "./usr/bin/tarvik-pack"
    "./usr/lib/udev/rules.d/70-tarvik-bootloader.rules" "./usr/share/applications/tarvik.desktop"
    "./usr/share/mime/packages/tarvik.xml"
    "./usr/share/icons/hicolor/256x256/apps/tarvik.png" "./usr/share/icons/hicolor/16x16/apps/tarvik.png")
  string(FIND "${listing}" " ${path}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the .deb lacks ${path}:\n${listing}")
  endif()
endforeach()
if(listing MATCHES "/usr/local/")
  message(FATAL_ERROR "the .deb installs into /usr/local:\n${listing}")
endif()

execute_process(COMMAND ${DPKG_DEB} -x ${deb} ${WORK_DIR}/unpacked RESULT_VARIABLE status)
file(READ ${WORK_DIR}/unpacked/usr/bin/tarvik-flash launcher)
if(NOT launcher MATCHES "exec \"${DEB_PREFIX}/tarvik-flash\" \"\\$@\"")
  message(FATAL_ERROR "the launcher does not run the installed program:\n${launcher}")
endif()
# A file manager opens a package with the window only if the entry takes the file and names the
# type that the shipped mime definition gives "*.gini".
file(READ ${WORK_DIR}/unpacked/usr/share/applications/tarvik.desktop desktop_entry)
file(READ ${WORK_DIR}/unpacked/usr/share/mime/packages/tarvik.xml mime_definition)
if(NOT desktop_entry MATCHES "\nExec=tarvik %f\n" OR NOT desktop_entry MATCHES "\nMimeType=application/x-tarvik-package;\n"
   OR NOT mime_definition MATCHES "<mime-type type=\"application/x-tarvik-package\">"
   OR NOT mime_definition MATCHES "<glob pattern=\"\*\.gini\"/>")
  message(FATAL_ERROR "the desktop entry or the package file type is wrong:\n${desktop_entry}\n${mime_definition}")
endif()
find_program(UPDATE_MIME_DATABASE update-mime-database)
if(UPDATE_MIME_DATABASE)
  # What the system makes of the definition once the .deb is installed.
  file(MAKE_DIRECTORY ${WORK_DIR}/mime/packages)
  file(COPY ${WORK_DIR}/unpacked/usr/share/mime/packages/tarvik.xml DESTINATION ${WORK_DIR}/mime/packages)
  execute_process(COMMAND ${UPDATE_MIME_DATABASE} ${WORK_DIR}/mime RESULT_VARIABLE status ERROR_VARIABLE err)
  file(READ ${WORK_DIR}/mime/globs2 globs)
  if(NOT status EQUAL 0 OR NOT globs MATCHES ":application/x-tarvik-package:\\*\\.gini\n")
    message(FATAL_ERROR "the package file type does not install: ${err}\n${globs}")
  endif()
endif()
# Every program the .deb ships is hardened as Debian's own are (cmake/Hardening.cmake), in a build
# that is meant to be. FORTIFY leaves no mark in a program without a call it can check (tarvik-pack
# has none), so it is not looked for.
if(EXPECT_HARDENED)
  find_program(READELF readelf REQUIRED)
  file(GLOB shipped LIST_DIRECTORIES false ${WORK_DIR}/unpacked${DEB_PREFIX}/*)
  set(elves 0)
  foreach(file ${shipped})
    file(READ ${file} magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    math(EXPR elves "${elves} + 1")
    get_filename_component(name ${file} NAME)
    execute_process(COMMAND ${READELF} -W --file-header --program-headers --dynamic --dyn-syms ${file}
                    OUTPUT_VARIABLE elf RESULT_VARIABLE status)
    set(missing "")
    if(NOT status EQUAL 0)
      set(missing "readable ELF")
    endif()
    if(NOT elf MATCHES "Type: +DYN ")
      list(APPEND missing "PIE")
    endif()
    if(NOT elf MATCHES "GNU_RELRO")
      list(APPEND missing "RELRO")
    endif()
    if(NOT elf MATCHES "BIND_NOW")
      list(APPEND missing "BIND_NOW")
    endif()
    if(NOT elf MATCHES " __stack_chk_fail")
      list(APPEND missing "the stack protector (__stack_chk_fail)")
    endif()
    if(missing)
      list(JOIN missing ", " missing)
      message(FATAL_ERROR "the .deb's ${name} lacks ${missing}")
    endif()
  endforeach()
  if(elves EQUAL 0)
    message(FATAL_ERROR "no program found in the .deb's ${DEB_PREFIX}")
  endif()
endif()

execute_process(COMMAND ${DPKG_DEB} -f ${deb} Depends OUTPUT_VARIABLE depends)
if(NOT depends MATCHES "qt6-qpa-plugins" OR NOT depends MATCHES "libudev1")
  message(FATAL_ERROR "the .deb's dependencies miss the platform plugin or a library: ${depends}")
endif()
