# Installs into a folder, moves the folder, and uses the programs from there as a vendor and a
# user would: tarvik-pack builds and inspects a package beside them, and tarvik-flash (on the
# simulated devices) finds that package and the key file beside itself.

function(run_step name)
  cmake_parse_arguments(PARSE_ARGV 1 STEP "" "WORKING_DIRECTORY;EXPECT" "COMMAND")
  if(NOT STEP_WORKING_DIRECTORY)
    set(STEP_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${STEP_COMMAND} WORKING_DIRECTORY ${STEP_WORKING_DIRECTORY}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} failed (${status}):\n${out}\n${err}")
  endif()
  if(STEP_EXPECT AND NOT out MATCHES "${STEP_EXPECT}")
    message(FATAL_ERROR "${name}: output does not match ${STEP_EXPECT}:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(installed ${WORK_DIR}/installed)
run_step("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${installed})

# Beside the programs: the license, the notices, the user pages and each program's manual page as
# text; the developers' README stays with the sources.
set(expected tarvik-flash tarvik-pack LICENSE THIRD-PARTY-NOTICES.txt lib/udev/rules.d/70-tarvik-bootloader.rules
    doc/cli.md doc/vendor.md doc/window.md doc/linux-devices.md doc/windows.md doc/tarvik-flash.txt doc/tarvik-pack.txt)
if(EXPECT_WINDOW)
  list(APPEND expected tarvik doc/tarvik.txt)
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${installed}/${file})
    message(FATAL_ERROR "the installed folder lacks ${file}")
  endif()
endforeach()
# The system-wide pieces belong to the .deb alone: a folder install never writes outside itself.
if(EXISTS ${installed}/usr OR EXISTS ${installed}/share OR EXISTS ${installed}/README.md)
  message(FATAL_ERROR "the folder install holds system-wide files or the developers' README")
endif()
# Text for any editor: no escape sequences, no overstriking with backspaces.
file(READ ${installed}/doc/tarvik-flash.txt manual)
string(ASCII 27 escape)
string(ASCII 8 backspace)
string(FIND "${manual}" "${escape}" has_escape)
string(FIND "${manual}" "${backspace}" has_backspace)
if(NOT manual MATCHES "\n +--parallel N\n" OR NOT has_escape EQUAL -1 OR NOT has_backspace EQUAL -1)
  message(FATAL_ERROR "the manual page's text is not plain text with the options:\n${manual}")
endif()

# Relocatable: the programs work wherever the folder ends up, and from any working directory.
set(folder ${WORK_DIR}/moved\ folder)
file(RENAME ${installed} ${folder})
configure_file(${TEST_KEY} ${folder}/tarvik.key COPYONLY)
file(WRITE ${WORK_DIR}/firmware.bin "installed firmware image, padded to whole reports by tarvik-pack")

run_step("tarvik-pack build"
  COMMAND ${folder}/tarvik-pack build --key ${folder}/tarvik.key -o ${folder}/product.gini
          --title Installed --hid 1234:5678 0x0800:${WORK_DIR}/firmware.bin)
run_step("tarvik-pack inspect" EXPECT "\"vendorId\": *4660"
  COMMAND ${folder}/tarvik-pack inspect --key ${folder}/tarvik.key --json ${folder}/product.gini)
run_step("tarvik-flash" EXPECT "{\"event\":\"result\",\"ok\":true}\n$"
  COMMAND ${CMAKE_COMMAND} -E env --unset=TARVIK_SIM_FAULT --unset=TARVIK_SIM_DEVICES TARVIK_PLATFORM=sim
          XDG_CONFIG_HOME=${WORK_DIR}/config ${folder}/tarvik-flash --json)
