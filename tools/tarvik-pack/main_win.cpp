#include <iostream>

#include "cli.h"
#include "platform/windows/wide_text.h"

int main() {
    const auto args = tarvik::win32::commandLineArguments();
    tarvik::win32::useUtf8OutputStreams();
    return tarvik::pack::runPackTool(args, std::cout, std::cerr);
}
