#include "ui_win/task_queue.h"

#include <utility>

namespace tarvik::win32 {

void WindowTaskQueue::attach(HWND target) {
    const std::lock_guard lock(mutex);
    window = target;
    wakePosted = false;
    if (!tasks.empty()) {
        wakeLocked();
    }
}

void WindowTaskQueue::detach() {
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard lock(mutex);
        window = nullptr;
        dropped.swap(tasks);
    }
    // The dropped tasks are destroyed here, outside the lock: what they hold may post again.
}

void WindowTaskQueue::post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex);
        if (window != nullptr) {
            tasks.push_back(std::move(task));
            if (!wakePosted) {
                wakeLocked();
            }
            return;
        }
    }
    // The window is gone: `task` is dropped on leaving, outside the lock.
}

void WindowTaskQueue::runNext() {
    std::function<void()> task;
    {
        const std::lock_guard lock(mutex);
        wakePosted = false;
        if (tasks.empty()) {
            return;
        }
        task = std::move(tasks.front());
        tasks.pop_front();
        if (!tasks.empty()) {
            wakeLocked();
        }
    }
    task();
}

void WindowTaskQueue::wakeLocked() {
    // Should the system's queue refuse the message, the tasks stay queued and the next post tries
    // again.
    wakePosted = PostMessageW(window, kRunTaskMessage, 0, 0) != FALSE;
}

}  // namespace tarvik::win32
