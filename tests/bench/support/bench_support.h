#pragma once

// What the benchmark programs share: waits that end on time, percentiles, an event callable that
// costs what the window's does, and the rows of the results table that scripts/bench.sh collects.

#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/run_event.h"

namespace tarvik::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double toMicroseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

inline double toSeconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The calling thread's sleeps end within a microsecond of their deadline instead of the default
// 50 us slack.
inline void tightenTimerSlack() {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// Puts the calling thread in the real-time class when the system allows it. A simulated device
// must keep its own timing on a machine busy with other work, or its lateness would be counted
// against the tool; the tool's threads stay in the normal class, as in the program.
inline bool tryRealTimePriority() {
    sched_param parameter{};
    parameter.sched_priority = 10;
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &parameter) == 0;
}

// The wake-up from a sleep is late by tens of microseconds (far more on a loaded machine), a spin
// is not: sleep until `spin` before the deadline, then spin.
inline void waitUntil(Clock::time_point deadline, Clock::duration spin = 300us) {
    if (deadline - Clock::now() > spin) {
        std::this_thread::sleep_until(deadline - spin);
    }
    while (Clock::now() < deadline) {
    }
}

// Nearest-rank percentile (p in 0..100) of `values`; 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

inline double mean(const std::vector<double>& values) {
    if (values.empty()) {
        return 0;
    }
    double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    return sum / static_cast<double>(values.size());
}

// The 1-, 5- and 15-minute load averages, as uptime prints them.
inline std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The event callable a run gets, with the cost of the program's: in the window every event is
// queued for the user-interface thread, which wakes and handles it. Here a thread of its own plays
// that part. The result (kind 0) is kept for the benchmark to wait for.
class PostedEvents {
public:
    PostedEvents() : consumer_([this] { Consume(); }) {}
    ~PostedEvents() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        consumer_.join();
    }
    PostedEvents(const PostedEvents&) = delete;
    PostedEvents& operator=(const PostedEvents&) = delete;

    RunEvent callable() {
        return [this](std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
            // The captures of the program's queued call (a generation counter beside the event)
            // do not fit std::function's small buffer either, so each event allocates as there.
            Post([this, generation = generation_, kind, value, extra] {
                if (*generation == 1 && extra == 0) {
                    Handle(kind, value);
                }
            });
        };
    }

    // Forgets the last result.
    void Reset() {
        const std::lock_guard lock(mutex_);
        result_.reset();
        lastProgress_ = 0;
    }

    // The result of the run, once the "user-interface thread" has handled it; empty when none came
    // before the deadline.
    std::optional<std::uint32_t> WaitForResult(Clock::duration limit) {
        std::unique_lock lock(mutex_);
        resultWake_.wait_for(lock, limit, [&] { return result_.has_value(); });
        return result_;
    }

    std::uint32_t lastProgress() const {
        const std::lock_guard lock(mutex_);
        return lastProgress_;
    }

private:
    void Post(std::function<void()> task) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    void Handle(std::uint32_t kind, std::uint32_t value) {
        {
            const std::lock_guard lock(mutex_);
            if (kind == 0) {
                result_ = value;
            } else {
                lastProgress_ = value;
            }
        }
        resultWake_.notify_all();
    }

    void Consume() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable resultWake_;
    std::deque<std::function<void()>> queue_;
    std::optional<std::uint32_t> result_;
    std::uint32_t lastProgress_ = 0;
    bool stopping_ = false;
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(1);
    std::thread consumer_;
};

// One row of the results table: what was measured, the figure, what it is compared with, the
// ratio of the two where one makes sense, the goal, and whether the goal was met. scripts/bench.sh
// collects the lines that start with "| ".
struct Row {
    std::string measurement;
    std::string value;
    std::string comparedWith;
    std::string ratio;
    std::string goal;
    std::string met;
};

inline void printRow(const Row& row) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row.measurement.c_str(), row.value.c_str(),
                row.comparedWith.c_str(), row.ratio.c_str(), row.goal.c_str(), row.met.c_str());
    std::fflush(stdout);
}

inline std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

inline std::string yesNo(bool met) {
    return met ? "yes" : "**no**";
}

}  // namespace tarvik::bench
