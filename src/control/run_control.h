#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/boot_switcher.h"
#include "control/run_failure.h"
#include "links/win_hid_device.h"
#include "package/package.h"
#include "platform/device_monitor.h"
#include "protocol/run_event.h"

namespace tarvik {

class UsartDevice;

// The two runs report success with opposite values.
constexpr bool hidRunSucceeded(std::uint32_t value) { return value == 0; }
constexpr bool serialRunSucceeded(std::uint32_t value) { return value == 1; }

// Ids of the texts the run control shows; the window and the command-line tool each have their
// own words for them.
enum class RunMessage {
    PortNotSelected = 141,
};

// What the run control needs from whoever presents it: the window or the command-line tool.
// Every call comes on the control's own thread (the user-interface thread).
class RunControlView {
public:
    // Queues `task` to run later on the control's thread, in posting order. Never blocks and never
    // runs the task inline: the run threads call this.
    virtual void post(std::function<void()> task) = 0;

    // Idle or running: the Start/Stop button's text and the controls a run locks.
    virtual void showRunning(bool running) = 0;
    virtual void showProgress(std::uint32_t percent) = 0;
    // A run has ended with `value` (its meaning depends on the link: see hidRunSucceeded and
    // serialRunSucceeded): count a success, shown and stored at once, or report the failure.
    // Returns once the user has seen it; the control goes on afterwards.
    virtual void showResult(bool success, std::uint32_t value) = 0;
    // A modal message; returns once the user has dismissed it.
    virtual void showMessage(RunMessage message) = 0;
    // A device could not be opened: the serial port at Start (the control stays idle), a device in
    // application mode while running (the control keeps waiting; shown through `post`, once the
    // handler that met it is done), or a boot loader to be upgraded (the control goes idle unless
    // other slots are upgrading). Modal like showMessage.
    virtual void showOpenFailure(const OpenFailure& failure) = 0;
    virtual bool repeatOn() const = 0;

    // Serial mode only.
    virtual std::optional<std::string> selectedPort() const = 0;
    virtual int baudSelection() const = 0;  // -1 when nothing is selected
    virtual std::int32_t delaySeconds() const = 0;
    virtual void startRepeatTimer(std::chrono::milliseconds interval) = 0;
    virtual void stopRepeatTimer() = 0;
    // Rebuilds the port list; stops the control when the selected port is gone while running.
    virtual void refreshPorts() = 0;

    // A control with several HID slots says which slot a run belongs to (serial: always slot 0).
    // A view that shows one run at a time, like the window, keeps these defaults.
    virtual void runStarted(std::size_t slot, const std::string& path) {
        (void)slot;
        (void)path;
    }
    virtual void showSlotProgress(std::size_t slot, std::uint32_t percent) {
        (void)slot;
        showProgress(percent);
    }
    virtual void showSlotResult(std::size_t slot, bool success, std::uint32_t value) {
        (void)slot;
        showResult(success, value);
    }

protected:
    ~RunControlView() = default;
};

// Start and Stop, the queues of devices waiting for their boot loader or their upgrade, the
// reaction to the runs' events, Repeat chaining, and device arrival and removal: the one update
// path that the window and the command-line tool both drive.
//
// In HID mode the control may have several slots, each a device object of its own with its own
// link, run and answer timer, and upgrades up to that many boot loaders at once (the window has
// one). Without Repeat it upgrades as many devices as it has slots; with Repeat a slot whose run
// has ended takes the next boot loader that appears.
class RunControl {
public:
    static constexpr std::uint16_t kBootVendorId = 0x5566;
    static constexpr std::uint16_t kBootProductId = 0x0009;
    static constexpr std::uint16_t kAppInterface = 0;
    static constexpr std::uint16_t kAppCollection = 2;

    RunControl(const PackageInfo& package, HandshakeKey key, RunControlView& view, WinHidDevice& hid,
               UsartDevice& serial);
    // HID slots: one run at a time on each of `hidSlots` (at least one; they outlive the control).
    RunControl(const PackageInfo& package, HandshakeKey key, RunControlView& view,
               std::vector<WinHidDevice*> hidSlots, UsartDevice& serial);
    ~RunControl();
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Installs the event callable and the handshake constants in the device object of the
    // package's link mode and starts watching device arrivals and removals. Does not change the
    // running state.
    void hookUp();

    bool hidMode() const { return package.linkMode != 1; }
    bool running() const { return isRunning; }
    std::size_t slotCount() const { return runSlots.size(); }
    // HID slots whose run has begun and whose result has not come yet.
    std::size_t runsUnderWay() const;
    // Restricts HID mode to the devices whose paths `accept` takes: others are neither switched
    // into their boot loader nor upgraded. Set before Start.
    void setDeviceFilter(std::function<bool(const std::string& path)> accept);

    void onStartStop();
    void setRunning(bool on);
    void sendBootSwitch();
    void startNextHidRun();
    void onHidEvent(std::size_t slot, std::uint32_t kind, std::uint32_t value);
    void onSerialEvent(std::uint32_t kind, std::uint32_t value);
    // The serial Repeat delay has passed.
    void onTimer();
    void onDeviceChange(const DeviceChange& change);

    // Returns once the boot-loader switches sent so far are done, each interface given back to its
    // driver: the window waits for this before it ends.
    void waitForSwitches();

    HidPathList appDevicePaths() const { return pathsOf(appQueue); }
    HidPathList bootDevicePaths() const { return pathsOf(bootQueue); }

private:
    struct Slot {
        WinHidDevice* device;
        bool busy = false;
        // The physical device of the run under way.
        std::string deviceKey;
    };
    // A device waiting for its boot-loader switch or its upgrade, with the physical device it
    // belongs to: the collections of one device have paths of their own but one key.
    struct QueuedDevice {
        std::string path;
        DeviceIdentity identity;
        std::string key;
    };
    using DeviceQueue = std::vector<QueuedDevice>;

    static HidPathList pathsOf(const DeviceQueue& queue);
    // Adds each of `paths` whose physical device is neither queued nor being upgraded.
    void enqueue(DeviceQueue& queue, const HidPathList& paths);
    bool queuedOrOpen(const std::string& key) const;
    // Whether this stay of the device on the bus has been sent to its boot loader since Start.
    bool switchedBefore(const DeviceIdentity& identity) const;
    void noteSwitch(const DeviceIdentity& identity);
    void forgetSwitch(const DeviceIdentity& identity);

    RunEvent makeEventCallable(bool fromHid, std::size_t slot);
    void onResult(std::size_t slot, bool success, std::uint32_t value);
    // Another HID run may begin: always with Repeat, otherwise until there have been as many runs
    // as slots.
    bool mayStartRun() const;
    WinHidDevice* idleDevice() const;
    void keepAccepted(HidPathList& paths) const;

    const PackageInfo& package;
    const HandshakeKey handshakeKey;
    RunControlView& view;
    std::vector<Slot> runSlots;
    UsartDevice& serialDevice;
    std::function<bool(const std::string&)> deviceFilter;
    bool isRunning = false;
    std::size_t runsStarted = 0;
    DeviceQueue appQueue;
    DeviceQueue bootQueue;
    // The bus address each location's device had when it was last switched since Start. A device
    // whose switch does not take it off the bus (it ignored the request, or its HID driver came
    // back after a failed one and announced it anew) is not switched again; the next board put in
    // at that location has another bus address.
    std::map<std::string, std::string> switchedAt;
    // Application-mode devices whose failed open has been shown since Start: a device that keeps
    // failing is reported once, not at every arrival or result.
    std::set<std::string> reportedAppPaths;
    // Bumped at every Stop: an event a stopped run posted before it was stopped carries an older
    // number and is dropped, so it can neither count an upgrade nor show a failure.
    std::shared_ptr<std::atomic<std::uint64_t>> runGeneration;
    std::unique_ptr<DeviceMonitor> monitor;
    // Last: its thread, which posts to the view with `this`, ends before the rest of the control.
    BootSwitcher switcher;
};

}  // namespace tarvik
