#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#ifndef _WIN32
#include <signal.h>
#endif

namespace tarvik::flash {

// The tool's one thread of control: tasks posted from the run and link threads, deadlines, and
// Ctrl-C. SIGINT and SIGTERM are held back everywhere except inside wait(), so every thread the
// device objects start inherits a mask that keeps the signal off them, and a signal that comes
// while a task runs is taken at the next wait instead of being lost. On Windows, Ctrl-C and
// Ctrl-Break come through a console control handler on a thread of their own, which only marks
// the loop interrupted and wakes it (event_loop_win.cpp).
//
// One per process, created before any other thread.
class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the wake-up pipe or the signal set-up failed; nothing else works then.
    bool ok() const { return ready; }

    // Queues `task` for the loop's thread. Any thread; never blocks, never runs the task inline.
    void post(std::function<void()> task);

    // Waits until a task is posted, `deadline` passes or a signal comes, then runs the tasks
    // queued by then, in posting order.
    void wait(std::optional<Clock::time_point> deadline);

#ifdef _WIN32
    // Waits until `handle` (a console input handle) is signalled or Ctrl-C comes; false on Ctrl-C.
    bool waitReadable(void* handle);
#else
    // Waits until `fd` is readable or a signal comes; false on the signal.
    bool waitReadable(int fd);
#endif

    bool interrupted() const;

private:
    void runQueued();

    bool ready = false;
#ifdef _WIN32
    bool handlerSet = false;
    // Set by post(): an auto-reset event.
    void* wakeEvent = nullptr;
#else
    void drainWakeups();

    bool maskHeld = false;
    bool intHandled = false;
    bool termHandled = false;
    int wakeRead = -1;
    int wakeWrite = -1;
    sigset_t previousMask{};
    struct sigaction previousInt{};
    struct sigaction previousTerm{};
#endif
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
};

}  // namespace tarvik::flash
