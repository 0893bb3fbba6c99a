#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/one_shot_timer.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// Only a hang reaches this.
constexpr auto kHangDeadline = 20s;

// Records callbacks in order and lets a test wait for them, or hold one back.
class Recorder {
public:
    OneShotTimer::Callback note(int id) {
        return [this, id] {
            const std::lock_guard lock(mutex_);
            fired_.push_back(id);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // A callback that blocks the timer's thread until release().
    OneShotTimer::Callback blocker(int id) {
        return [this, id] {
            std::unique_lock lock(mutex_);
            fired_.push_back(id);
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        };
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = kHangDeadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return fired_.size() >= count; });
    }
    std::vector<int> fired() {
        const std::lock_guard lock(mutex_);
        return fired_;
    }
    std::vector<std::thread::id> threads() {
        const std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> fired_;
    std::vector<std::thread::id> threads_;
    bool released_ = false;
};

TEST(ThreadTimer, FiresOnItsOwnThreadNoEarlierThanItsDelay) {
    Recorder recorder;
    auto timer = makeThreadTimer();
    const auto start = std::chrono::steady_clock::now();
    timer->Start(20ms, recorder.note(1));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_NE(recorder.threads().at(0), std::this_thread::get_id());
}

// A wrongly kept expiry would be due at once; a correct timer never fires it, so this bounded
// wait can only ever let a fault through on a stalled machine, never fail a correct timer.
constexpr auto kWouldHaveFired = 100ms;

TEST(ThreadTimer, CancelDropsADueExpiryWithoutWaitingForARunningCallback) {
    Recorder recorder;
    auto timer = makeThreadTimer();
    timer->Start(0ms, recorder.blocker(1));
    ASSERT_TRUE(recorder.waitFor(1));

    // The timer's thread is inside callback 1; these calls must return all the same.
    timer->Start(0ms, recorder.note(2));
    timer->Cancel();
    recorder.release();
    EXPECT_FALSE(recorder.waitFor(2, kWouldHaveFired));
    EXPECT_EQ(recorder.fired(), std::vector<int>{1});
}

TEST(ThreadTimer, StartReplacesThePendingExpiry) {
    Recorder recorder;
    auto timer = makeThreadTimer();
    timer->Start(0ms, recorder.blocker(1));
    ASSERT_TRUE(recorder.waitFor(1));
    timer->Start(0ms, recorder.note(2));
    timer->Start(0ms, recorder.note(3));
    recorder.release();
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_FALSE(recorder.waitFor(3, kWouldHaveFired));
    EXPECT_EQ(recorder.fired(), (std::vector<int>{1, 3}));
}

TEST(ThreadTimer, ReArmingMovesTheDeadlineEitherWay) {
    Recorder recorder;
    auto timer = makeThreadTimer();
    // Sooner than the deadline the thread sleeps towards: it must be woken.
    timer->Start(1h, recorder.note(1));
    timer->Start(1ms, recorder.note(2));
    ASSERT_TRUE(recorder.waitFor(1));

    // Later: the thread wakes at the old deadline and must sleep on to the new one.
    const auto start = std::chrono::steady_clock::now();
    timer->Start(5ms, recorder.note(3));
    timer->Start(30ms, recorder.note(4));
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(recorder.fired(), (std::vector<int>{2, 4}));
}

TEST(ThreadTimer, ACallbackMayArmItsOwnTimerAgain) {
    Recorder recorder;
    auto timer = makeThreadTimer();
    int rounds = 0;
    std::function<void()> again = [&] {
        if (++rounds < 3) {
            timer->Start(1ms, again);
        } else {
            recorder.note(rounds)();
        }
    };
    timer->Start(1ms, again);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(rounds, 3);
}

TEST(ThreadTimer, DestroyingItDropsAPendingExpiryWithoutWaitingForIt) {
    Recorder recorder;
    {
        auto timer = makeThreadTimer();
        timer->Start(1h, recorder.note(1));
    }
    EXPECT_TRUE(recorder.fired().empty());
}

}  // namespace
}  // namespace tarvik
