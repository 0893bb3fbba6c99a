#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::flash {

// Turns a run's percentages into the terminal's progress line: a bar, the percentage, the rate
// and the time left. The rate is measured from the run's first percentage, so the wait for the
// device and the handshake do not count against the link.
class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBarWidth = 30;

    explicit ProgressMeter(std::uint32_t totalBytes) : total(totalBytes) {}

    // Forgets the run so far: the next percentage starts a new one.
    void restart();
    // Takes a percentage (above 100 is shown as 100); false when it equals the last one.
    bool update(std::uint32_t percent, Clock::time_point now);

    std::uint32_t percent() const { return current; }
    // Bytes per second since the run's first percentage; empty until there is something to divide.
    std::optional<double> rate() const;
    std::optional<std::chrono::seconds> timeLeft() const;
    // "[##########--------------------]  33%  12.5 KiB/s  0:04 left"
    std::string line() const;

private:
    std::uint32_t total;
    std::uint32_t current = 0;
    bool started = false;
    std::uint32_t firstPercent = 0;
    Clock::time_point firstTime{};
    Clock::time_point lastTime{};
};

// "512 B/s", "12.5 KiB/s", "1.2 MiB/s".
std::string formatRate(double bytesPerSecond);
// "0:07", "12:34", "1:02:03".
std::string formatDuration(std::chrono::seconds duration);

}  // namespace tarvik::flash
