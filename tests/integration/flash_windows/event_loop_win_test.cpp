#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "event_loop.h"

namespace tarvik::flash {
namespace {

using namespace std::chrono_literals;

// One loop for the whole process, as the tool has: its console handler stays in place.
EventLoop& loop() {
    static EventLoop instance;
    return instance;
}

TEST(WindowsEventLoop, RunsTasksPostedFromOtherThreadsInOrderAndKeepsItsDeadline) {
    ASSERT_TRUE(loop().ok());
    std::vector<int> ran;
    std::vector<int> expected;
    std::thread poster([&ran] {
        for (int i = 0; i < 50; ++i) {
            loop().post([&ran, i] { ran.push_back(i); });
        }
    });
    poster.join();
    loop().post([&ran] { ran.push_back(50); });
    loop().wait(std::nullopt);
    for (int i = 0; i <= 50; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(ran, expected);

    // Nothing queued: the wait ends at the deadline, not before.
    const auto deadline = EventLoop::Clock::now() + 30ms;
    loop().wait(deadline);
    EXPECT_GE(EventLoop::Clock::now(), deadline);
}

TEST(WindowsEventLoop, WaitsForAConsoleHandleUntilItIsSignalled) {
    ASSERT_TRUE(loop().ok());
    HANDLE input = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread typist([input] {
        std::this_thread::sleep_for(20ms);
        SetEvent(input);
    });
    EXPECT_TRUE(loop().waitReadable(input));
    typist.join();
    CloseHandle(input);
    EXPECT_FALSE(loop().interrupted());
}

}  // namespace
}  // namespace tarvik::flash
