#include <windows.h>

#include <algorithm>
#include <atomic>

#include "event_loop.h"

namespace tarvik::flash {
namespace {

std::atomic<bool> caughtInterrupt{false};
// Manual-reset: stays set once Ctrl-C came, so every later wait returns at once.
std::atomic<HANDLE> interruptEvent{nullptr};

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    caughtInterrupt = true;
    if (HANDLE wake = interruptEvent.load()) {
        SetEvent(wake);
    }
    return TRUE;
}

DWORD millisecondsUntil(std::optional<EventLoop::Clock::time_point> deadline) {
    if (!deadline) {
        return INFINITE;
    }
    const auto left = std::max(EventLoop::Clock::duration::zero(), *deadline - EventLoop::Clock::now());
    // Rounded up: a wait that ends early would only spin until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

EventLoop::EventLoop() {
    wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE interrupt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wakeEvent == nullptr || interrupt == nullptr) {
        if (interrupt != nullptr) {
            CloseHandle(interrupt);
        }
        return;
    }
    interruptEvent = interrupt;
    if (SetConsoleCtrlHandler(onConsoleControl, TRUE) == 0) {
        return;
    }
    handlerSet = true;
    ready = true;
}

EventLoop::~EventLoop() {
    if (handlerSet) {
        SetConsoleCtrlHandler(onConsoleControl, FALSE);
    }
    if (HANDLE interrupt = interruptEvent.exchange(nullptr)) {
        CloseHandle(interrupt);
    }
    if (wakeEvent != nullptr) {
        CloseHandle(wakeEvent);
    }
}

void EventLoop::post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    SetEvent(wakeEvent);
}

void EventLoop::wait(std::optional<Clock::time_point> deadline) {
    bool queued = false;
    {
        const std::lock_guard lock(mutex);
        queued = !tasks.empty();
    }
    if (!queued && !interrupted()) {
        const HANDLE events[] = {wakeEvent, interruptEvent.load()};
        WaitForMultipleObjects(2, events, FALSE, millisecondsUntil(deadline));
    }
    // Posts that came before the batch is taken set the event for nothing: it would end the next
    // wait early. A post after this sets it again.
    ResetEvent(wakeEvent);
    runQueued();
}

bool EventLoop::waitReadable(void* handle) {
    const HANDLE events[] = {static_cast<HANDLE>(handle), interruptEvent.load()};
    return !interrupted() && WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 && !interrupted();
}

bool EventLoop::interrupted() const { return caughtInterrupt; }

void EventLoop::runQueued() {
    // Only what was queued before this call: a run that keeps posting progress must not keep
    // the loop from its deadlines and Ctrl-C.
    std::deque<std::function<void()>> batch;
    {
        const std::lock_guard lock(mutex);
        std::swap(batch, tasks);
    }
    while (!batch.empty()) {
        batch.front()();
        batch.pop_front();
    }
}

}  // namespace tarvik::flash
