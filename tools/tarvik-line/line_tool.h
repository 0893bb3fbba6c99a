#pragma once

#include <ostream>
#include <span>
#include <string>

namespace tarvik::line {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the database or a file could not be used
inline constexpr int kExitUsage = 2;

// tarvik-line COMMAND ...: push, query, find and report. Returns the exit status.
int runLineTool(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace tarvik::line
