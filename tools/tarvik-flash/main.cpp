#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "flash_tool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const tarvik::flash::Terminals terminals{::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1,
                                             ::isatty(STDERR_FILENO) == 1};
    return tarvik::flash::runFlashTool(args, std::cout, std::cerr, terminals);
}
