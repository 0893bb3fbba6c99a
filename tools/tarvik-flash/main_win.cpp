#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include <iostream>
#include <string>
#include <vector>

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
    // The arguments as UTF-8, from the UTF-16 command line: main's own went through the ANSI code
    // page, which cannot hold every file name.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        args.push_back(tarvik::win32::toUtf8(wide[i]));
    }
    LocalFree(wide);
    // UTF-8 (titles, port names) and lines ending in "\n" alone, byte for byte as on Linux: scripts
    // read the JSON lines, and a console ends a line at "\n" too.
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const tarvik::flash::Terminals terminals{isConsole(STD_INPUT_HANDLE), isConsole(STD_OUTPUT_HANDLE),
                                             isConsole(STD_ERROR_HANDLE)};
    return tarvik::flash::runFlashTool(args, std::cout, std::cerr, terminals);
}
