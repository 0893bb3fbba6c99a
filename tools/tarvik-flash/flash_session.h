#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "control/run_control.h"
#include "event_loop.h"
#include "flash_options.h"
#include "log_file.h"
#include "package/package.h"
#include "progress_meter.h"
#include "slot_display.h"
#include "upgrade_record.h"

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

// The device objects the session upgrades through: HID slots for a HID package, one serial
// device object per port for a serial one.
struct SessionDevices {
    std::vector<WinHidDevice*> hid;
    std::vector<UsartDevice*> serial;
};

// What the log says about the package.
// What every record of a session shares.
struct RecordFacts {
    std::string name;    // the package file's name
    std::string sha256;  // of the package file
    std::string station;
    bool simulated = false;  // the devices are the simulated ones: no upgrade reached hardware
};

// Upgrades through the run control, as the window does, presenting to a terminal or to a script
// instead of a dialog: the command line's part of the one update path. A HID package has one run
// control with a slot per --parallel device object; a serial package has one run control per
// port, each with its own Repeat series.
class FlashSession final {
public:
    // `portTexts` are the serial ports in the form the port list shows (serial packages only).
    FlashSession(EventLoop& loop, const FlashOptions& options, const PackageInfo& package, HandshakeKey key,
                 std::vector<std::string> portTexts, Output output, SessionDevices devices, RecordFacts facts,
                 LogFile* log);
    ~FlashSession();

    // Starts, runs until the work is done, the wait runs out or a signal comes, and stops.
    // Returns the exit status.
    int run();

private:
    using Clock = EventLoop::Clock;
    class Lane;

    struct Slot {
        DeviceIdentity identity;
        bool active = false;
        std::chrono::system_clock::time_point started;
        std::uint32_t percent = 0;
        ProgressMeter meter;
    };

    // What the lanes hand on, with the slot's number across the session.
    void slotStarted(std::size_t slot, DeviceIdentity identity);
    void slotProgress(std::size_t slot, std::uint32_t percent);
    void slotResult(std::size_t slot, bool success, std::uint32_t value);
    void laneMessage(RunMessage message);
    void showOpenFailure(const OpenFailure& failure);
    bool repeatOn() const;

    bool hidMode() const { return package.linkMode != 1; }
    bool countReached() const;
    std::size_t activeRuns() const;
    // A run of the lane is moving data or proving the device: it has timers of its own and is no
    // longer waiting.
    bool runUnderWay(const Lane& lane) const;
    // The lane that runs the slot: the one HID lane, or the slot's serial port.
    Lane& laneOf(std::size_t slot) const;
    bool anyLaneRunning() const;
    void stopAll();
    // --wait starts afresh for the lane.
    void armWait(Lane& lane);
    // The lane waited --wait in vain: over HID the session ends, over a serial link that port's
    // series.
    void waitRanOutOn(Lane& lane);
    void waitingNote();
    // Appends the record of the slot's upgrade to the log; false when the log failed.
    bool logUpgrade(std::size_t slot, const std::string& result, std::optional<std::uint32_t> value,
                    const std::string& reason);
    // A line for the person at the terminal (not with --json).
    void note(const std::string& line);
    // Why the lane's serial port did not open.
    std::string openFailure(const Lane& lane) const;
    int exitStatus() const;

    EventLoop& loop;
    const FlashOptions& options;
    const PackageInfo& package;
    const RecordFacts facts;
    Output output;
    LogFile* const log;
    SlotDisplay display;
    std::vector<Slot> slots;

    std::uint32_t successes = 0;
    std::uint32_t failures = 0;
    bool waitRanOut = false;
    bool interrupted = false;
    bool logFailed = false;
    bool announceWaiting = false;
    Clock::time_point startedAt;

    // Last: they are stopped and gone before the members they report to.
    std::vector<std::unique_ptr<Lane>> lanes;
};

}  // namespace tarvik::flash
