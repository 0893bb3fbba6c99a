/*
 * Restricts library search first, gets the arguments from the platform layer, switches output to
 * UTF-8, then runs the line tool.
 */
#include <iostream>

#include "line_tool.h"
#include "platform/windows/system_library.h"
#include "platform/windows/wide_text.h"

int main() {
    tarvik::win32::restrictLibrarySearch();
    const auto args = tarvik::win32::commandLineArguments();
    tarvik::win32::useUtf8OutputStreams();
    return tarvik::line::runLineTool(args, std::cout, std::cerr);
}
