/*
 * Spawns a program with its standard streams on pipes or pseudo-terminals and gathers its output
 * for tests. The constructor wires the descriptors, spawns the program and closes the child's ends
 * here. pump() polls both output streams, and waitForError() and finish() loop on it. finish()
 * reaps the child and clears pid, so the destructor kills only a child that was never finished.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace tarvik::testing {
namespace {

// Drops each inherited entry whose name an override names, then appends every override with a
// non-empty value, in the map's name order. Inherited PATH=/bin and FOO=1 with overrides {BAR: x,
// FOO: ""} give PATH=/bin, BAR=x.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (!overrides.contains(name)) {
            out.push_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        if (!value.empty()) {
            out.push_back(name + "=" + value);
        }
    }
    return out;
}

// The pointers alias texts, so texts must outlive the result and must not be resized; the trailing
// null ends the list as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    if (options.inputOnTerminal) {
        // in[1] gets the master, the end this process writes and reads; in[0], the child's side,
        // sits where a pipe's read end would.
        if (::openpty(&in[1], &in[0], nullptr, nullptr, nullptr) != 0) {
            return;
        }
        ::fcntl(in[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    } else if (::pipe2(in.data(), O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(out.data(), O_CLOEXEC) != 0) {
        return;
    }
    if (options.errorOnTerminal) {
        if (::openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) {
            return;
        }
        ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(err.data(), O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copies on 0, 1 and 2 without close-on-exec; every other end here has that
    // flag, so the child keeps none of them.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(options.environment);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    // posix_spawn, unlike posix_spawnp, takes argv[0] as the path itself, with no PATH search.
    if (::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
        pid = -1;
    }
    // Closing the child's ends in this process lets reads on out and err end once the child exits:
    // EOF on a pipe, EIO on a terminal.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (options.inputOnTerminal) {
        inputTerminal = in[1];
    } else {
        // Small inputs only: they fit the pipe, so writing them before reading cannot block.
        if (!options.input.empty()) {
            [[maybe_unused]] const ssize_t n = ::write(in[1], options.input.data(), options.input.size());
        }
        ::close(in[1]);
    }
    outFd = out[0];
    errFd = err[0];
}

Child::~Child() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) {
        ::close(outFd);
    }
    if (errFd >= 0) {
        ::close(errFd);
    }
    if (inputTerminal >= 0) {
        ::close(inputTerminal);
    }
}

// Runs one round: it polls until data comes or the deadline passes, then reads up to 4096 bytes
// from each ready stream. It returns false once the deadline has passed, once poll fails other
// than by EINTR, or once both streams are closed. poll skips a closed stream's -1 entry.
bool Child::pump(std::chrono::steady_clock::time_point until) {
    while (outFd >= 0 || errFd >= 0) {
        // Truncated to whole milliseconds, so 0.4 ms left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
            } else {
                // End of a pipe, or EIO on a terminal whose last writer has gone.
                ::close(fds[i].fd);
                (i == 0 ? outFd : errFd) = -1;
            }
        }
        return true;
    }
    return false;
}

// The predicate is tested before each pump, so one that already holds returns at once.
bool Child::waitForError(const std::function<bool(const std::string&)>& ready) {
    const auto until = std::chrono::steady_clock::now() + kChildDeadline;
    while (!ready(result.err)) {
        if (!pump(until)) {
            return false;
        }
    }
    return true;
}

void Child::type(const std::string& text) {
    [[maybe_unused]] const ssize_t n = ::write(inputTerminal, text.data(), text.size());
}

// The master is non-blocking, so the loop stops at EAGAIN once the echo so far is read.
std::string Child::shownOnInputTerminal() {
    std::string shown;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while (inputTerminal >= 0 && (n = ::read(inputTerminal, buffer.data(), buffer.size())) > 0) {
        shown.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return shown;
}

void Child::signal(int number) {
    if (pid > 0) {
        ::kill(pid, number);
    }
}

// A stream still open after the loop means a hang, so the child is killed before waitpid. A death
// by SIGKILL (9) gives status 137; an exit with code 2 gives 2.
ChildResult Child::finish() {
    const auto until = std::chrono::steady_clock::now() + kChildDeadline;
    while (pump(until)) {
    }
    if (outFd >= 0 || errFd >= 0) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid = -1;
    return result;
}

// A child that never started gives a default result, whose status is -1.
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    Child child(argv, options);
    if (!child.started()) {
        return {};
    }
    return child.finish();
}

}  // namespace tarvik::testing
