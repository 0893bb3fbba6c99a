# Builds the loader's core for the Cortex-M3 (Thumb-2, -Os, freestanding) and fails when its code
# is over the budget. Run by ctest: cmake -DCC=... -DSIZE=... -DCORE=... -DSHIM=... -DOUT=... -P
if(NOT CC OR NOT SIZE)
  message(FATAL_ERROR "the size budget needs clang (thumbv7m-none-eabi) and llvm-size; install clang and llvm")
endif()
execute_process(
  COMMAND ${CC} --target=thumbv7m-none-eabi -mcpu=cortex-m3 -mthumb -Os -ffreestanding -std=c99
          -Wall -Wextra -Wpedantic -Werror -I${SHIM} -c ${CORE} -o ${OUT}
  RESULT_VARIABLE built ERROR_VARIABLE errors)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the core does not build freestanding for the Cortex-M3:\n${errors}")
endif()
execute_process(COMMAND ${SIZE} -A ${OUT} OUTPUT_VARIABLE sections RESULT_VARIABLE sized)
if(NOT sized EQUAL 0)
  message(FATAL_ERROR "${SIZE} could not read ${OUT}")
endif()
# Every .text section counts (one per function with -ffunction-sections, one otherwise).
set(text 0)
string(REPLACE "\n" ";" lines "${sections}")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\.text[^ ]*[ ]+([0-9]+)")
    math(EXPR text "${text} + ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(text EQUAL 0)
  message(FATAL_ERROR "no code found in ${OUT}:\n${sections}")
endif()
message(STATUS "loader core: ${text} bytes of Thumb-2 text (budget 4096)")
if(text GREATER 4096)
  message(FATAL_ERROR "the loader core is ${text} bytes of Thumb-2 text, over its 4096-byte budget")
endif()
