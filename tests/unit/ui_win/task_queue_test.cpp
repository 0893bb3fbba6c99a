#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ui_win/task_queue.h"

namespace tarvik::win32 {
namespace {

// A window whose only work is the queue's.
class QueueWindow {
public:
    QueueWindow() {
        const WNDCLASSW windowClass{0, &QueueWindow::proc, 0, 0, GetModuleHandleW(nullptr), nullptr, nullptr, nullptr,
                                    nullptr, L"TarvikTaskQueueTest"};
        RegisterClassW(&windowClass);
        window = CreateWindowW(L"TarvikTaskQueueTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&queue));
        queue.attach(window);
    }
    ~QueueWindow() {
        if (window != nullptr) {
            destroy();
        }
    }
    void destroy() {
        queue.detach();
        DestroyWindow(window);
        window = nullptr;
    }
    // Runs the thread's messages until `done` holds.
    template <typename Done>
    bool pumpUntil(Done done) {
        const DWORD deadline = GetTickCount() + 60'000;
        MSG message;
        while (!done()) {
            if (GetTickCount() > deadline) {
                return false;
            }
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageW(&message);
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        return true;
    }

    HWND window = nullptr;
    WindowTaskQueue queue;

private:
    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kRunTaskMessage) {
            reinterpret_cast<WindowTaskQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA))->runNext();
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
};

// Four threads post many more tasks than the system's queue holds messages: each runs once, on
// the window's thread, and each thread's tasks in the order it posted them.
TEST(WindowTaskQueue, TasksFromManyThreadsAllRunOnTheWindowThreadInTheirOrder) {
    QueueWindow window;
    constexpr int kThreads = 4;
    constexpr int kTasksEach = 5000;
    const DWORD windowThread = GetCurrentThreadId();
    std::vector<int> lastSeen(kThreads, -1);
    int ran = 0;
    bool wrongThread = false;
    bool outOfOrder = false;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int n = 0; n < kTasksEach; ++n) {
                window.queue.post([&, t, n] {
                    wrongThread = wrongThread || GetCurrentThreadId() != windowThread;
                    outOfOrder = outOfOrder || lastSeen[t] != n - 1;
                    lastSeen[t] = n;
                    ++ran;
                });
            }
        });
    }
    EXPECT_TRUE(window.pumpUntil([&] { return ran == kThreads * kTasksEach; })) << ran;
    for (std::thread& poster : posters) {
        poster.join();
    }
    EXPECT_FALSE(wrongThread);
    EXPECT_FALSE(outOfOrder);
}

// Nothing runs inside post; tasks still queued when the window goes, and tasks posted after, are
// dropped, each destroyed exactly once.
TEST(WindowTaskQueue, TasksLeftWhenTheWindowGoesAreDroppedNotRun) {
    auto window = std::make_unique<QueueWindow>();
    auto held = std::make_shared<int>(0);
    bool ran = false;
    window->queue.post([held, &ran] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 2);
    window->destroy();
    EXPECT_EQ(held.use_count(), 1) << "dropped when the window went";
    window->queue.post([held, &ran] { ran = true; });
    EXPECT_EQ(held.use_count(), 1) << "dropped at once";
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
    EXPECT_FALSE(ran);
}

// A task that opens a modal loop (a message box does) does not hold up the tasks behind it: they
// run inside that loop, in order.
TEST(WindowTaskQueue, TasksRunInsideAModalLoopThatATaskOpens) {
    QueueWindow window;
    std::vector<int> order;
    bool innerDone = false;
    window.queue.post([&] {
        order.push_back(1);
        // A modal loop of its own, as a box's.
        window.pumpUntil([&] { return innerDone; });
        order.push_back(4);
    });
    window.queue.post([&] { order.push_back(2); });
    window.queue.post([&] {
        order.push_back(3);
        innerDone = true;
    });
    EXPECT_TRUE(window.pumpUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tarvik::win32
