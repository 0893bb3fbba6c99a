#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::security {

struct ProgramRun {
    int exitCode = -1;  // -1 when the program could not be started or did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args`, without a shell, and collects what it printed. Its output goes
// through files in `scratch`, which are removed again.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch);

// The bytes of a file; empty when it cannot be read.
std::string readAll(const std::filesystem::path& path);

}  // namespace tarvik::security
