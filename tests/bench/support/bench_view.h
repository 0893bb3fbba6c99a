#pragma once

// The run control as the window uses it, with a view whose "user-interface thread" is a thread of
// its own: every run event goes through the program's own event callable and is posted, queued and
// handled there, so a benchmark pays what the program pays per event.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "control/run_control.h"
#include "support/bench_support.h"
#include "task_thread.h"

namespace tarvik::bench {

class BenchView final : public RunControlView {
public:
    // Runs `task` on the view's thread and returns once it has run.
    void RunOnViewThread(const std::function<void()>& task) {
        bool done = false;
        post([&] {
            task();
            const std::lock_guard lock(mutex_);
            done = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done; });
    }

    // The value of the next result shown, once it has been handled; empty when none came in time.
    std::optional<std::uint32_t> WaitForResult(Clock::duration limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return result_.has_value(); });
        std::optional<std::uint32_t> result = result_;
        result_.reset();
        return result;
    }

    void post(std::function<void()> task) override { thread_.Post(std::move(task)); }
    void showRunning(bool) override {}
    void showProgress(std::uint32_t) override {}
    void showResult(bool, std::uint32_t value) override {
        const std::lock_guard lock(mutex_);
        result_ = value;
        changed_.notify_all();
    }
    void showMessage(RunMessage) override {}
    void showOpenFailure(const OpenFailure&) override {}
    bool repeatOn() const override { return false; }
    std::optional<std::string> selectedPort() const override { return std::nullopt; }
    int baudSelection() const override { return -1; }
    std::int32_t delaySeconds() const override { return 0; }
    void startRepeatTimer(std::chrono::milliseconds) override {}
    void stopRepeatTimer() override {}
    void refreshPorts() override {}

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint32_t> result_;
    // Last: it is stopped first, running what is still posted while the rest exists.
    testing::TaskThread thread_;
};

}  // namespace tarvik::bench
