/*
 * Records a run's percentages with their times and turns them into a rate, a time left and the
 * text of the terminal line. update keeps the run's first percentage and time as the baseline and
 * the latest time as the end. rate and timeLeft divide the bytes between the two percentages by
 * the time between the two times. line joins the bar with both results. restart, or a percentage
 * below the last, starts the measure over.
 */
#include "progress_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvik::flash {
namespace {

constexpr std::uint32_t kFull = 100;
// Below this the rate is mostly the jitter of the first reports.
constexpr auto kShortestMeasure = std::chrono::milliseconds(200);

}  // namespace

void ProgressMeter::restart() {
    current = 0;
    started = false;
}

bool ProgressMeter::update(std::uint32_t percent, Clock::time_point now) {
    // Clamped first, so current never exceeds 100 and the bar and the bytes left stay in range.
    const std::uint32_t shown = std::min(percent, kFull);
    if (!started) {
        started = true;
        // A run first seen at 40% measures from 40%, so bytes sent before the first report do not
        // inflate the rate.
        firstPercent = shown;
        firstTime = now;
    } else if (shown < current) {
        // A new run without a restart (the next device of a Repeat series).
        firstPercent = shown;
        firstTime = now;
    }
    lastTime = now;
    // lastTime moves even when the percentage does not, so the rate falls while the device stalls.
    const bool changed = shown != current;
    current = shown;
    return changed;
}

std::optional<double> ProgressMeter::rate() const {
    // The second test also keeps the unsigned subtraction below from going negative.
    if (!started || current <= firstPercent || lastTime - firstTime < kShortestMeasure) {
        return std::nullopt;
    }
    // Example: total 120000, from 10% to 40% in 2.4 s gives 30 * 120000 / 100 = 36000 bytes, or
    // 15000 B/s.
    const double bytes = static_cast<double>(current - firstPercent) * total / kFull;
    const double seconds = std::chrono::duration<double>(lastTime - firstTime).count();
    return bytes / seconds;
}

std::optional<std::chrono::seconds> ProgressMeter::timeLeft() const {
    const std::optional<double> bytesPerSecond = rate();
    if (!bytesPerSecond || *bytesPerSecond <= 0) {
        return std::nullopt;
    }
    // At 40% with that rate: 72000 bytes left / 15000 = 4.8, rounded up to 5 s.
    const double left = static_cast<double>(kFull - current) * total / kFull;
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(left / *bytesPerSecond)));
}

std::string ProgressMeter::line() const {
    // Rounds down: 99% fills 29 of 30 cells, and only 100% fills all.
    const auto filled = static_cast<int>(current * kBarWidth / kFull);
    std::string out = "[";
    out.append(static_cast<std::size_t>(filled), '#');
    out.append(static_cast<std::size_t>(kBarWidth - filled), '-');
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3u%%", current);
    out += "] ";
    out += percentText;
    const std::optional<double> bytesPerSecond = rate();
    const std::optional<std::chrono::seconds> left = timeLeft();
    out += "  ";
    out += bytesPerSecond ? formatRate(*bytesPerSecond) : std::string("--");
    out += "  ";
    out += left ? formatDuration(*left) + " left" : std::string("--:-- left");
    return out;
}

std::string formatRate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond < 1024) {
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    } else if (bytesPerSecond < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024 * 1024));
    }
    return text;
}

std::string formatDuration(std::chrono::seconds duration) {
    // Negative durations show as 0:00; 3723 s prints "1:02:03".
    const std::int64_t total = std::max<std::int64_t>(duration.count(), 0);
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = total / 60 % 60;
    const std::int64_t seconds = total % 60;
    char text[48];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(seconds));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(seconds));
    }
    return text;
}

}  // namespace tarvik::flash
