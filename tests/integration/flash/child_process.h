#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::testing {

// Only a hang reaches it.
inline constexpr std::chrono::seconds kChildDeadline{60};

struct ChildResult {
    // The exit status, or 128 + the signal that ended the child.
    int status = -1;
    std::string out;
    std::string err;
    bool timedOut = false;
};

struct ChildOptions {
    // Set in the child's environment on top of this process's (an empty value removes the name).
    std::map<std::string, std::string> environment;
    // Feeds the child's standard input; it sees end of input afterwards.
    std::string input;
    // Gives the child a terminal for its standard error, read through its master side.
    bool errorOnTerminal = false;
    // Gives the child a terminal for its standard input instead; type() writes to it.
    bool inputOnTerminal = false;
};

// A program started with an argument vector (no shell), its output collected as it comes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid > 0; }
    // Reads output until `ready` holds for the standard error read so far; false at the deadline
    // or when the child ended first.
    bool waitForError(const std::function<bool(const std::string&)>& ready);
    void signal(int number);
    // Types on the child's input terminal.
    void type(const std::string& text);
    // What the input terminal has shown since it was opened (its echo).
    std::string shownOnInputTerminal();
    // Reads the rest of the output and reaps the child; at the deadline it is killed.
    ChildResult finish();

private:
    bool pump(std::chrono::steady_clock::time_point until);

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    int inputTerminal = -1;
    ChildResult result;
};

// Runs a program to its end.
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace tarvik::testing
