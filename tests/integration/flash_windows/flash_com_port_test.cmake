# Builds a serial package with tarvik-pack.exe and upgrades the device host's simulated device with
# tarvik-flash.exe over COM9 at two speeds: the real Windows serial link under wine, against a pty.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The device host's device answers the handshake of the key 0, 0.
file(READ ${TEST_KEY} key)
string(REGEX REPLACE "handshake-multiplier *= *[^\n]*" "handshake-multiplier = 0" key "${key}")
string(REGEX REPLACE "handshake-addend *= *[^\n]*" "handshake-addend = 0" key "${key}")
file(WRITE ${WORK_DIR}/com.key "${key}")

string(REPEAT "Tarvik firmware over COM9 0123456789abcdef\n" 100 image)
file(WRITE ${WORK_DIR}/app.bin "${image}")

execute_process(COMMAND ${EMULATOR} ${PACK} build --key ${WORK_DIR}/com.key -o ${WORK_DIR}/com.gini --title com
                        --serial 115200 0x0800:${WORK_DIR}/app.bin
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tarvik-pack.exe failed (${status}): ${err}")
endif()

foreach(speed 115200 1000000)
  execute_process(COMMAND ${HOST} ${LINK} ${EMULATOR} ${FLASH} --key ${WORK_DIR}/com.key --port COM9
                          --speed ${speed} --json ${WORK_DIR}/com.gini
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT status EQUAL 0 OR NOT out MATCHES "\"percent\":100}\n{\"event\":\"result\",\"ok\":true}\n$")
    message(FATAL_ERROR "tarvik-flash.exe at ${speed} bit/s: status ${status}\n${out}\n${err}")
  endif()
  message(STATUS "${speed} bit/s: ${err}")
endforeach()
