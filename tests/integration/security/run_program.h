#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::security {

struct ProgramRun {
    int exitCode = -1;  // -1 when the program could not be started or did not exit normally
    std::string out;
    std::string err;
};

// A place of its own for a child: its whole environment, and the folder it starts in.
struct ChildPlace {
    std::vector<std::string> environment;  // NAME=VALUE entries; nothing of this process's
    std::filesystem::path workingDirectory;
};

// Runs `program` with `args`, without a shell, and collects what it printed. Its output goes
// through files in `scratch`, which are removed again. Without `place` it inherits this
// process's environment and working folder.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch, const std::optional<ChildPlace>& place = std::nullopt);

// The bytes of a file; empty when it cannot be read.
std::string readAll(const std::filesystem::path& path);

}  // namespace tarvik::security
