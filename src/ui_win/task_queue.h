#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <windows.h>

namespace tarvik::win32 {

// The private message that tells a window its task queue has work.
inline constexpr UINT kRunTaskMessage = WM_APP + 1;

// Tasks for a window's thread, posted from any thread. One kRunTaskMessage is in the window's
// message queue while tasks wait, whatever their number, so a burst of progress reports can
// never fill the system's queue and lose one; each message runs one task and posts the next, so a
// modal loop opened by a task goes on delivering the tasks behind it, in order.
class WindowTaskQueue {
public:
    // The window the tasks run on, from now until detach.
    void attach(HWND window);
    // Drops the tasks still waiting; tasks posted from now on are dropped at once. Called on the
    // window's own thread while the window is being destroyed.
    void detach();
    // Any thread; never blocks on the window and never runs the task inside the call.
    void post(std::function<void()> task);
    // The window's handler of kRunTaskMessage: runs the oldest task, if any.
    void runNext();

private:
    // Under `mutex`.
    void wakeLocked();

    std::mutex mutex;
    HWND window = nullptr;
    bool wakePosted = false;
    std::deque<std::function<void()>> tasks;
};

}  // namespace tarvik::win32
