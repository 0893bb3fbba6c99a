#include "event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

namespace tarvik::flash {
namespace {

volatile std::sig_atomic_t caughtSignal = 0;

extern "C" void onSignal(int signal) { caughtSignal = signal; }

bool setFlags(int fd) {
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
}

}  // namespace

EventLoop::EventLoop() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe(fds.data()) != 0) {
        return;
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
    if (!setFlags(wakeRead) || !setFlags(wakeWrite)) {
        return;
    }
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &held, &previousMask) != 0) {
        return;
    }
    maskHeld = true;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the wait must come back to look at the flag.
    action.sa_flags = 0;
    if (::sigaction(SIGINT, &action, &previousInt) != 0) {
        return;
    }
    intHandled = true;
    if (::sigaction(SIGTERM, &action, &previousTerm) != 0) {
        return;
    }
    termHandled = true;
    // A signal the parent ignores (a background job's SIGINT) stays ignored.
    if (previousInt.sa_handler == SIG_IGN) {
        ::sigaction(SIGINT, &previousInt, nullptr);
    }
    if (previousTerm.sa_handler == SIG_IGN) {
        ::sigaction(SIGTERM, &previousTerm, nullptr);
    }
    ready = true;
}

EventLoop::~EventLoop() {
    if (intHandled) {
        ::sigaction(SIGINT, &previousInt, nullptr);
    }
    if (termHandled) {
        ::sigaction(SIGTERM, &previousTerm, nullptr);
    }
    if (maskHeld) {
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
    if (wakeRead >= 0) {
        ::close(wakeRead);
    }
    if (wakeWrite >= 0) {
        ::close(wakeWrite);
    }
}

void EventLoop::post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    // A full pipe already holds a wake-up the loop has not read: nothing is lost.
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
}

void EventLoop::wait(std::optional<Clock::time_point> deadline) {
    bool queued = false;
    {
        const std::lock_guard lock(mutex);
        queued = !tasks.empty();
    }
    if (!queued && !interrupted()) {
        timespec timeout{};
        timespec* limit = nullptr;
        if (deadline) {
            const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            timeout.tv_sec = static_cast<time_t>(seconds.count());
            timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
            limit = &timeout;
        }
        pollfd fd{wakeRead, POLLIN, 0};
        // The signals are let in only here, atomically with the wait.
        ::ppoll(&fd, 1, limit, &previousMask);
    }
    drainWakeups();
    runQueued();
}

bool EventLoop::waitReadable(int fd) {
    while (!interrupted()) {
        pollfd entry{fd, POLLIN, 0};
        const int n = ::ppoll(&entry, 1, nullptr, &previousMask);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

bool EventLoop::interrupted() const { return caughtSignal != 0; }

void EventLoop::drainWakeups() {
    std::array<char, 256> sink{};
    while (::read(wakeRead, sink.data(), sink.size()) > 0) {
    }
}

void EventLoop::runQueued() {
    // One batch at a time: a run that keeps posting progress must not keep the loop from its
    // deadlines and its signals.
    std::deque<std::function<void()>> batch;
    {
        const std::lock_guard lock(mutex);
        batch.swap(tasks);
    }
    for (auto& task : batch) {
        task();
    }
}

}  // namespace tarvik::flash
