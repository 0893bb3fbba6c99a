/*
 * Starts a program with posix_spawn, without a shell, with stdin on /dev/null and stdout and
 * stderr redirected into two files in the scratch folder. It waits for the child, reads both files
 * back into a ProgramRun and deletes them. The child either inherits this process's environment
 * and working folder, or gets only the ChildPlace's environment and starts in its folder.
 */
#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>

// The inherited environment, passed when no ChildPlace is given.
extern char** environ;

namespace tarvik::security {
namespace {

// Points into each string's own buffer, so the strings must outlive the result and not be resized;
// the final nullptr ends the list as posix_spawn requires.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads every byte, whitespace included; a file that cannot be opened yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch, const std::optional<ChildPlace>& place) {
    const std::string outPath = (scratch / "program.out").string();
    const std::string errPath = (scratch / "program.err").string();
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<char*> pointers = pointersTo(argv);
    // Built even without a place, but then unused: environ is passed instead.
    std::vector<std::string> environment = place ? place->environment : std::vector<std::string>{};
    const std::vector<char*> environmentPointers = pointersTo(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing to read, and no terminal to ask on even when the tests run on one.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncated on open, so an earlier run's capture never mixes into this one.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (place) {
        // After the opens, which name their files in this process's terms.
        posix_spawn_file_actions_addchdir_np(&actions, place->workingDirectory.c_str());
    }
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: argv[0] is used as a path, and PATH is not searched.
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(),
                                    place ? environmentPointers.data() : environ);
    posix_spawn_file_actions_destroy(&actions);

    ProgramRun run;
    if (spawned == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal keeps exitCode at -1, as does a failed spawn.
        if (WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
        }
    }
    // Read even after a failed spawn; files never created read as empty.
    run.out = readAll(outPath);
    run.err = readAll(errPath);
    std::error_code ec;
    std::filesystem::remove(outPath, ec);
    std::filesystem::remove(errPath, ec);
    return run;
}

}  // namespace tarvik::security
