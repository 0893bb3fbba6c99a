#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "control/run_control.h"
#include "event_loop.h"
#include "flash_options.h"
#include "package/package.h"
#include "progress_meter.h"

namespace tarvik {
class UsartDevice;
}

namespace tarvik::flash {

// Where the tool's output goes and what it may draw there.
struct Output {
    std::ostream& out;  // --json lines and --list
    std::ostream& err;  // the progress bar, result lines and messages
    bool progressBar = false;
    bool json = false;
};

// Upgrades through the run control, as the window does, presenting to a terminal or to a script
// instead of a dialog: the command line's part of the one update path.
class FlashSession final : public RunControlView {
public:
    // `portText` is the serial port in the form the port list shows (serial packages only).
    FlashSession(EventLoop& loop, const FlashOptions& options, const PackageInfo& package, HandshakeKey key,
                 std::string portText, Output output, WinHidDevice& hid, UsartDevice& serial);
    ~FlashSession();

    // Starts, runs until the work is done, the wait runs out or a signal comes, and stops.
    // Returns the exit status.
    int run();

    void post(std::function<void()> task) override;
    void showRunning(bool running) override;
    void showProgress(std::uint32_t percent) override;
    void showResult(bool success, std::uint32_t value) override;
    void showMessage(RunMessage message) override;
    void showOpenFailure(const OpenFailure& failure) override;
    bool repeatOn() const override;
    std::optional<std::string> selectedPort() const override;
    int baudSelection() const override;
    std::int32_t delaySeconds() const override;
    void startRepeatTimer(std::chrono::milliseconds interval) override;
    void stopRepeatTimer() override;
    void refreshPorts() override;

private:
    using Clock = EventLoop::Clock;

    bool countReached() const;
    // A run is moving data or proving the device: it has timers of its own and is no longer waiting.
    bool runUnderWay() const;
    void armWait();
    void waitingNote();
    // A line for the person at the terminal (not with --json).
    void note(const std::string& line);
    void clearBar();
    std::string openFailure() const;
    int exitStatus() const;

    EventLoop& loop;
    const FlashOptions& options;
    const PackageInfo& package;
    const std::string port;
    Output output;
    WinHidDevice& hidDevice;
    UsartDevice& serialDevice;
    ProgressMeter meter;
    bool barShown = false;
    std::size_t barLength = 0;

    std::uint32_t successes = 0;
    std::uint32_t failures = 0;
    bool lastSucceeded = false;
    bool waitRanOut = false;
    bool interrupted = false;
    bool announceWaiting = false;
    std::optional<Clock::time_point> repeatDeadline;
    std::optional<Clock::time_point> waitDeadline;

    // Last: it is stopped and gone before the members it reports to.
    RunControl control;
};

}  // namespace tarvik::flash
