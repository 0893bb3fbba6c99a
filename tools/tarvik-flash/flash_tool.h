#pragma once

#include <ostream>
#include <span>
#include <string>

namespace tarvik::flash {

// Which of the standard streams are terminals.
struct Terminals {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Runs the tool on its arguments (without the program name); JSON and lists go to `out`,
// everything for the person at the terminal to `err`. Returns the exit status.
int runFlashTool(std::span<const std::string> args, std::ostream& out, std::ostream& err, Terminals terminals);

}  // namespace tarvik::flash
