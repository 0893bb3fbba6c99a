/*
 * Passes the arguments after the program name to runLineTool, with the standard output and error
 * streams.
 */
#include <iostream>
#include <string>
#include <vector>

#include "line_tool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tarvik::line::runLineTool(args, std::cout, std::cerr);
}
