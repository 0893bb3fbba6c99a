#include <windows.h>

#include <iostream>

#include "flash_tool.h"
#include "platform/windows/wide_text.h"

namespace {

// A console, not a file, a pipe or the NUL device (which the C runtime's isatty takes for one).
bool isConsole(DWORD stream) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(stream), &mode) != 0;
}

}  // namespace

int main() {
    const auto args = tarvik::win32::commandLineArguments();
    tarvik::win32::useUtf8OutputStreams();
    const tarvik::flash::Terminals terminals{isConsole(STD_INPUT_HANDLE), isConsole(STD_OUTPUT_HANDLE),
                                             isConsole(STD_ERROR_HANDLE)};
    return tarvik::flash::runFlashTool(args, std::cout, std::cerr, terminals);
}
