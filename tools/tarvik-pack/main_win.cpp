#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/windows/wide_text.h"

int main() {
    // The arguments as UTF-8, from the UTF-16 command line: main's own went through the ANSI code
    // page, which cannot hold every file name or title.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        args.push_back(tarvik::win32::toUtf8(wide[i]));
    }
    LocalFree(wide);
    // UTF-8 and lines ending in "\n" alone, byte for byte as on Linux (inspect --json is read by
    // scripts).
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return tarvik::pack::runPackTool(args, std::cout, std::cerr);
}
