#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tarvik::testing {

// The tasks a view is asked to post, run on the test's own thread when the test says so, as a
// window's event loop would run them. Any thread may post.
class PostedTasks {
public:
    void post(std::function<void()> task) {
        {
            const std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        wake.notify_all();
    }

    // Runs posted tasks until `done` holds, waiting for more as long as it does not; false when
    // only a hang would have kept it from holding.
    bool pumpUntil(const std::function<bool()>& done) {
        constexpr auto kDeadline = std::chrono::seconds(20);
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            std::unique_lock lock(mutex);
            if (!wake.wait_until(lock, deadline, [&] { return !tasks.empty(); })) {
                return false;
            }
            runFront(lock);
        }
        return true;
    }

    // Runs what is queued now and what it queues in turn, without waiting for more.
    void drain() {
        for (;;) {
            std::unique_lock lock(mutex);
            if (tasks.empty()) {
                return;
            }
            runFront(lock);
        }
    }

    int run() const { return tasksRun; }

private:
    void runFront(std::unique_lock<std::mutex>& lock) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        ++tasksRun;
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    int tasksRun = 0;
};

}  // namespace tarvik::testing
