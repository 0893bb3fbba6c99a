#pragma once

// What the benchmark programs share: waits that end on time, percentiles, and the rows of the
// results table that scripts/bench.sh collects.

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
