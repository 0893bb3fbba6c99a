#pragma once

#include <ostream>
#include <span>
#include <string>

namespace tarvik::pack {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a file is missing or malformed, a package does not load
inline constexpr int kExitUsage = 2;    // the command line itself is wrong

// Runs the tool on its arguments (without the program name); results go to `out`, messages to `err`.
int runPackTool(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace tarvik::pack
