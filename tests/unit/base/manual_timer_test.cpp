/*
 * Tests ManualTimer, a one-slot timer driven by an explicit clock. Advance moves time forward and
 * fires the callback once its deadline is reached, Start replaces whatever was armed, Cancel drops
 * it, and FireNow runs the armed callback at once and reports whether there was one.
 */
#include "base/manual_timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

TEST(ManualTimer, FiresOnlyWhenTheClockReachesTheDeadline) {
    ManualTimer timer;
    int fired = 0;
    timer.Start(25ms, [&] { ++fired; });
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(timer.armedDelay(), 25ms);
    timer.Advance(24ms);
    EXPECT_EQ(fired, 0);
    // remaining is the deadline minus now: 25 − 24 = 1 ms.
    EXPECT_EQ(timer.remaining(), 1ms);
    timer.Advance(1ms);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.armed());
    timer.Advance(1h);
    EXPECT_EQ(fired, 1);
}

TEST(ManualTimer, StartReplacesAndCancelDrops) {
    ManualTimer timer;
    std::vector<int> fired;
    timer.Start(10ms, [&] { fired.push_back(1); });
    timer.Start(30ms, [&] { fired.push_back(2); });
    // At 20 ms the first deadline of 10 ms has passed without firing, because the second Start
    // replaced it with 30 ms.
    timer.Advance(20ms);
    EXPECT_TRUE(fired.empty());
    timer.Cancel();
    EXPECT_FALSE(timer.FireNow());
    timer.Advance(1h);
    EXPECT_TRUE(fired.empty());
    // startCount counts both Starts, including the one that was replaced.
    EXPECT_EQ(timer.startCount(), 2);
}

TEST(ManualTimer, ExpiriesArmedByCallbacksFireAtTheirOwnTimeWithinOneAdvance) {
    ManualTimer timer;
    std::vector<std::chrono::milliseconds> firedAt;
    std::function<void()> again = [&] {
        firedAt.push_back(timer.now());
        if (firedAt.size() < 4) {
            timer.Start(25ms, again);
        }
    };
    timer.Start(10ms, again);
    // Each expiry re-armed inside a callback fires at its own time within this one Advance: 10, 10
    // + 25 = 35, 60; the next would be at 85, past 70, so it stays armed.
    timer.Advance(70ms);
    EXPECT_EQ(firedAt, (std::vector<std::chrono::milliseconds>{10ms, 35ms, 60ms}));
    EXPECT_EQ(timer.now(), 70ms);
    EXPECT_EQ(timer.remaining(), 15ms);
    // FireNow moves the clock to the pending deadline, 85 ms, before firing; this fourth call does
    // not re-arm.
    EXPECT_TRUE(timer.FireNow());
    EXPECT_EQ(firedAt.back(), 85ms);
}

}  // namespace
}  // namespace tarvik
