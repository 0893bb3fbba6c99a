#include "flash_session.h"

#include <algorithm>

#include "base/text.h"
#include "control/run_failure.h"
#include "links/usart_device.h"
#include "output_text.h"
#include "protocol/frames.h"
#include "records/record_id.h"
#include "settings_counter.h"

namespace tarvik::flash {
namespace {

std::string hex4(std::uint16_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value = static_cast<std::uint16_t>(value >> 4);
    }
    return out;
}

// "at 1-1.4.2, serial number A1B2, /dev/hidraw3": where a board sits.
std::string deviceDescription(const DeviceIdentity& device) {
    std::string out;
    const auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
    if (!device.location.empty()) {
        add("at " + text::terminalSafe(device.location));
    }
    if (!device.serialNumber.empty()) {
        add("serial number " + text::terminalSafe(device.serialNumber));
    }
    if (!device.node.empty()) {
        add(text::terminalSafe(device.node));
    }
    return out;
}

// What a result line says of its board: "; device at 1-1.4.2, ...".
std::string deviceText(const DeviceIdentity& device) {
    const std::string description = deviceDescription(device);
    return description.empty() ? std::string() : "; device " + description;
}

// The start of a slot's line on the terminal: where its device sits, padded to a column.
std::string slotName(const DeviceIdentity& device) {
    std::string name = text::terminalSafe(device.location.empty() ? device.node : device.location);
    name.resize(std::max<std::size_t>(name.size() + 1, 13), ' ');
    return name;
}

// A --json event of one slot among several, with the slot's number and where its device sits.
std::string withSlot(const std::string& event, std::size_t slot, const DeviceIdentity& device) {
    return "{\"slot\":" + std::to_string(slot + 1) + ",\"location\":" + text::jsonQuoted(device.location) +
           ",\"serialNumber\":" + text::jsonQuoted(device.serialNumber) + ",\"node\":" + text::jsonQuoted(device.node) + "," +
           event.substr(1);
}

}  // namespace

// One run control and the view it reports to: the HID package's one control with all the slots,
// or one serial port's control.
class FlashSession::Lane final : public RunControlView {
public:
    Lane(FlashSession& sessionIn, std::size_t first, HandshakeKey key, std::vector<WinHidDevice*> hid,
         UsartDevice& serial, std::string portTextIn, std::string portShownIn)
        : session(sessionIn),
          firstSlot(first),
          portText(std::move(portTextIn)),
          portShown(std::move(portShownIn)),
          serialDevice(serial),
          control(session.package, key, *this, std::move(hid), serial) {}

    ~Lane() {
        if (control.running()) {
            control.setRunning(false);
        }
    }

    void post(std::function<void()> task) override { session.loop.post(std::move(task)); }
    void showRunning(bool) override {
        // Nothing to lock or relabel: the command line was fixed at start.
    }
    void showProgress(std::uint32_t percent) override { showSlotProgress(0, percent); }
    void showResult(bool success, std::uint32_t value) override { showSlotResult(0, success, value); }
    void runStarted(std::size_t slot, const std::string& path) override {
        session.slotStarted(firstSlot + slot,
                            session.hidMode() ? WinHidDevice::Identify(path) : UsartDevice::Identify(path));
    }
    void showSlotProgress(std::size_t slot, std::uint32_t percent) override {
        session.slotProgress(firstSlot + slot, percent);
    }
    void showSlotResult(std::size_t slot, bool success, std::uint32_t value) override {
        session.slotResult(firstSlot + slot, success, value);
    }
    void showMessage(RunMessage message) override { session.laneMessage(message); }
    void showOpenFailure(const OpenFailure& failure) override { session.showOpenFailure(failure); }
    bool repeatOn() const override { return session.repeatOn(); }
    std::optional<std::string> selectedPort() const override {
        return portText.empty() ? std::nullopt : std::optional<std::string>(portText);
    }
    int baudSelection() const override {
        const std::uint32_t speed = session.options.speed.value_or(kDefaultSpeed);
        const auto* found = std::find(baudRates.begin(), baudRates.end(), speed);
        return found == baudRates.end() ? -1 : static_cast<int>(found - baudRates.begin());
    }
    std::int32_t delaySeconds() const override {
        return session.options.delaySeconds.value_or(kDefaultDelaySeconds);
    }
    void startRepeatTimer(std::chrono::milliseconds interval) override { repeatDeadline = Clock::now() + interval; }
    void stopRepeatTimer() override { repeatDeadline.reset(); }
    void refreshPorts() override {
        // There is no port list to rebuild. A port that goes away fails the run under way, or, while
        // the run is still waking the boot loader, runs into --wait.
    }

    FlashSession& session;
    const std::size_t firstSlot;
    const std::string portText;
    const std::string portShown;  // as the user named it
    UsartDevice& serialDevice;
    std::optional<Clock::time_point> repeatDeadline;
    // --wait: each port waits for its own boot loader, the HID slots together for the next device.
    std::optional<Clock::time_point> waitDeadline;
    // Last: it is stopped and gone before the members it reports to.
    RunControl control;
};

FlashSession::FlashSession(EventLoop& eventLoop, const FlashOptions& flashOptions, const PackageInfo& packageInfo,
                           HandshakeKey key, std::vector<std::string> portTexts, Output out, SessionDevices devices,
                           RecordFacts packageFacts, LogFile* logFile)
    : loop(eventLoop),
      options(flashOptions),
      package(packageInfo),
      facts(std::move(packageFacts)),
      output(out),
      log(logFile),
      display(out.err, out.progressBar, packageInfo.linkMode != 1 ? devices.hid.size() : portTexts.size()) {
    const std::size_t count = hidMode() ? devices.hid.size() : portTexts.size();
    // Ports the user named are shown as named; --port all shows them as the port list does.
    const auto portShown = [&](std::size_t i) {
        return options.ports.size() == portTexts.size() && options.ports.front() != kAllPorts ? options.ports[i]
                                                                                                : portTexts[i];
    };
    for (std::size_t i = 0; i < count; ++i) {
        slots.push_back(Slot{{}, false, {}, 0, ProgressMeter(packageInfo.imageSize)});
    }
    if (hidMode()) {
        lanes.push_back(std::make_unique<Lane>(*this, 0, key, devices.hid, *devices.serial.at(0), std::string(),
                                                std::string()));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            lanes.push_back(std::make_unique<Lane>(*this, i, key, std::vector<WinHidDevice*>{devices.hid.at(0)},
                                                   *devices.serial.at(i), portTexts[i], portShown(i)));
        }
    }
}

FlashSession::~FlashSession() { stopAll(); }

int FlashSession::run() {
    startedAt = Clock::now();
    for (const auto& lane : lanes) {
        lane->control.hookUp();
    }
    if (hidMode() && !options.only.empty()) {
        lanes.front()->control.setDeviceFilter([this](const std::string& path) {
            const std::string location = WinHidDevice::Identify(path).location;
            return std::find(options.only.begin(), options.only.end(), location) != options.only.end();
        });
    }
    for (const auto& lane : lanes) {
        lane->control.onStartStop();
        if (!lane->control.running()) {
            // Only a serial port that does not open leaves the control idle without a word.
            if (!hidMode()) {
                output.err << "tarvik-flash: " << openFailure(*lane) << '\n';
            }
            stopAll();
            return kExitFailed;
        }
    }
    announceWaiting = hidMode() && activeRuns() == 0;
    for (const auto& lane : lanes) {
        armWait(*lane);
    }
    while (anyLaneRunning()) {
        if (announceWaiting && hidMode() && activeRuns() == 0) {
            waitingNote();
        }
        announceWaiting = false;
        std::optional<Clock::time_point> deadline;
        for (const auto& lane : lanes) {
            for (const auto& due : {lane->repeatDeadline, lane->waitDeadline}) {
                if (due && (!deadline || *due < *deadline)) {
                    deadline = due;
                }
            }
        }
        loop.wait(deadline);
        if (loop.interrupted()) {
            interrupted = true;
            display.clear();
            output.err << "tarvik-flash: interrupted: the upgrade is stopped\n" << std::flush;
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].active && !logUpgrade(i, "stopped", std::nullopt, "stopped by a signal")) {
                    logFailed = true;
                }
            }
            stopAll();
            break;
        }
        const Clock::time_point now = Clock::now();
        for (const auto& lane : lanes) {
            if (lane->control.running() && lane->repeatDeadline && now >= *lane->repeatDeadline) {
                lane->repeatDeadline.reset();
                if (repeatOn()) {
                    lane->control.onTimer();
                    armWait(*lane);
                } else if (activeRuns() > 0) {
                    // The runs under way on other ports may still reach --count: this port
                    // begins another run only if one of them fails.
                    lane->startRepeatTimer(std::chrono::seconds(lane->delaySeconds()));
                } else {
                    lane->control.setRunning(false);
                }
            }
        }
        for (const auto& lane : lanes) {
            if (lane->control.running() && lane->waitDeadline && now >= *lane->waitDeadline) {
                lane->waitDeadline.reset();
                if (!runUnderWay(*lane)) {
                    waitRanOutOn(*lane);
                }
            }
        }
    }
    display.finish();
    if ((options.repeat || slots.size() > 1) && !output.json) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - startedAt);
        std::string summary = std::to_string(successes) + (successes == 1 ? " upgrade" : " upgrades") +
                              " succeeded, " + std::to_string(failures) + " failed in " + formatDuration(elapsed);
        if (elapsed.count() > 0 && successes + failures > 0) {
            summary += " (" + std::to_string((successes + failures) * 3600 / elapsed.count()) + " devices per hour)";
        }
        note(summary);
    }
    if (logFailed) {
        output.err << "tarvik-flash: the upgrade log " << text::terminalSafe(*options.logFile)
                   << " is missing upgrades: it could not be written\n";
    }
    return exitStatus();
}

int FlashSession::exitStatus() const {
    if (interrupted) {
        return kExitInterrupted;
    }
    if (waitRanOut || logFailed) {
        return kExitFailed;
    }
    if (options.repeat) {
        return countReached() ? kExitOk : kExitFailed;
    }
    return successes > 0 && failures == 0 ? kExitOk : kExitFailed;
}

void FlashSession::slotStarted(std::size_t slot, DeviceIdentity identity) {
    Slot& s = slots.at(slot);
    s.identity = std::move(identity);
    s.active = true;
    s.started = std::chrono::system_clock::now();
    s.percent = 0;
    s.meter.restart();
    // Without a terminal to draw the slots on, several slots say in plain lines what each took.
    if (slots.size() > 1 && !output.progressBar) {
        note("slot " + std::to_string(slot + 1) + ": upgrading the device " + deviceDescription(s.identity));
    }
}

void FlashSession::slotProgress(std::size_t slot, std::uint32_t percent) {
    Slot& s = slots.at(slot);
    if (percent != 0) {
        // Data is moving: whatever the wait was for has come.
        laneOf(slot).waitDeadline.reset();
    }
    s.percent = percent;
    if (!s.meter.update(percent, Clock::now())) {
        return;
    }
    if (output.json) {
        const std::string event = progressJson(s.meter.percent());
        output.out << (slots.size() > 1 ? withSlot(event, slot, s.identity) : event) << '\n' << std::flush;
    }
    if (slots.size() == 1) {
        display.show(slot, s.meter.line());
    } else {
        display.show(slot, slotName(s.identity) + s.meter.line() + "  upgrading");
    }
}

void FlashSession::slotResult(std::size_t slot, bool success, std::uint32_t value) {
    Slot& s = slots.at(slot);
    s.active = false;
    if (success) {
        ++successes;
    } else {
        ++failures;
    }
    const std::string reason = success ? std::string() : failureReason(hidMode(), value);
    if (slots.size() > 1) {
        display.set(slot, slotName(s.identity) + (success ? "passed" : "failed: " + reason));
    }
    // On the disk before the result is reported: a line that says passed never lacks its record.
    const bool logged = logUpgrade(slot, success ? "passed" : "failed", value, reason);
    display.clear();
    const std::uint32_t number = successes + failures;
    if (output.json) {
        const std::string event = success ? successJson() : failureJson(value, reason);
        output.out << (slots.size() > 1 ? withSlot(event, slot, s.identity) : event) << '\n' << std::flush;
    } else if (success) {
        note("upgrade " + std::to_string(number) + " succeeded" + deviceText(s.identity));
    } else {
        note("upgrade " + std::to_string(number) + " failed: " + reason + " (value " + std::to_string(value) + ")" +
             deviceText(s.identity));
    }
    if (!logged && !logFailed) {
        logFailed = true;
        // The series stops taking devices: none may be upgraded without its record.
        output.err << "tarvik-flash: cannot write to the upgrade log " << text::terminalSafe(*options.logFile)
                   << ": no further upgrade begins\n"
                   << std::flush;
    }
    if (success && options.countInSettings && !countUpgradeInSettings()) {
        // The upgrade itself succeeded; only the window's tally missed it.
        output.err << "tarvik-flash: the window's upgrade counter could not be stored in its settings file\n";
    }
    s.meter.restart();
    // HID goes straight on to the next device; serial pauses first, and the pause is not a wait
    // for a device.
    if (hidMode()) {
        armWait(laneOf(slot));
        announceWaiting = true;
    } else {
        laneOf(slot).waitDeadline.reset();
    }
}

void FlashSession::laneMessage(RunMessage message) {
    display.clear();
    switch (message) {
    case RunMessage::PortNotSelected:
        output.err << "tarvik-flash: no serial port selected\n";
        return;
    }
}

void FlashSession::showOpenFailure(const OpenFailure& failure) {
    // A serial port that does not open ends the session, which says so in its own words.
    if (failure.device != OpenFailure::Device::SerialPort) {
        display.clear();
        output.err << "tarvik-flash: " << text::terminalSafe(openFailureText(failure, Language::English)) << '\n' << std::flush;
        display.restore();
    }
}

bool FlashSession::repeatOn() const {
    // Runs under way count as successes to come, so that --count does not start runs it would
    // have to abort.
    return options.repeat && !logFailed && (!options.count || successes + activeRuns() < *options.count);
}

bool FlashSession::countReached() const { return options.count && successes >= *options.count; }

std::size_t FlashSession::activeRuns() const {
    return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.active; }));
}

bool FlashSession::runUnderWay(const Lane& lane) const {
    if (hidMode()) {
        return activeRuns() > 0;
    }
    const SerialRunState state = lane.serialDevice.runState();
    return state != SerialRunState::Idle && state != SerialRunState::AwaitBoot && state != SerialRunState::Syncing;
}

FlashSession::Lane& FlashSession::laneOf(std::size_t slot) const {
    return hidMode() ? *lanes.front() : *lanes.at(slot);
}

void FlashSession::waitRanOutOn(Lane& lane) {
    display.clear();
    const std::string seconds = std::to_string(options.wait->count()) + " s";
    if (hidMode() && !options.repeat && successes + failures > 0) {
        // Without --repeat the slots upgrade the devices that come; the wait ends that.
        note("no further device within " + seconds);
        stopAll();
        return;
    }
    waitRanOut = true;
    if (hidMode()) {
        output.err << "tarvik-flash: no upgrade began within " << seconds << '\n';
        stopAll();
        return;
    }
    // The other ports go on with their own boards.
    output.err << "tarvik-flash: no upgrade began on the serial port " << text::terminalSafe(lane.portShown) << " within "
               << seconds << '\n';
    lane.control.setRunning(false);
    lane.repeatDeadline.reset();
    slots.at(lane.firstSlot).active = false;
    display.restore();
}

bool FlashSession::anyLaneRunning() const {
    return std::any_of(lanes.begin(), lanes.end(), [](const auto& lane) { return lane->control.running(); });
}

void FlashSession::stopAll() {
    for (const auto& lane : lanes) {
        if (lane->control.running()) {
            lane->control.setRunning(false);
        }
        lane->repeatDeadline.reset();
    }
    for (Slot& slot : slots) {
        slot.active = false;
    }
}

void FlashSession::armWait(Lane& lane) {
    if (options.wait) {
        lane.waitDeadline = Clock::now() + *options.wait;
    }
}

void FlashSession::waitingNote() {
    if (output.json) {
        output.out << waitingJson() << '\n' << std::flush;
        return;
    }
    note("waiting for a device: " + hex4(package.vendorId) + ":" + hex4(package.productId) +
         " in application mode, or a boot loader " + hex4(RunControl::kBootVendorId) + ":" +
         hex4(RunControl::kBootProductId));
}

bool FlashSession::logUpgrade(std::size_t slot, const std::string& result, std::optional<std::uint32_t> value,
                              const std::string& reason) {
    if (log == nullptr) {
        return true;
    }
    const Slot& s = slots.at(slot);
    UpgradeRecord record;
    record.id = records::newRecordId();
    record.station = facts.station;
    record.simulated = facts.simulated;
    record.start = s.started;
    record.end = std::chrono::system_clock::now();
    record.packageName = facts.name;
    record.packageSha256 = facts.sha256;
    record.imageSize = package.imageSize;
    record.imageChecksum = package.checksum;
    record.hidLink = hidMode();
    record.device = s.identity;
    record.result = result;
    record.value = value;
    record.reason = reason;
    // The runs report whole percentages of the data: a failed run wrote at least this much.
    record.bytesWritten = result == "passed" ? package.imageSize
                                             : static_cast<std::uint32_t>(static_cast<std::uint64_t>(package.imageSize) *
                                                                          std::min<std::uint32_t>(s.percent, 100) / 100);
    return log->append(upgradeRecordJson(record));
}

void FlashSession::note(const std::string& line) {
    if (output.json) {
        return;
    }
    display.clear();
    output.err << line << '\n' << std::flush;
    display.restore();
}

std::string FlashSession::openFailure(const Lane& lane) const {
    const std::string which = "cannot open the serial port " + text::terminalSafe(lane.portShown) + ": ";
    switch (lane.serialDevice.lastOpenError()) {
    case SerialOpenError::NotFound:
        return which + "no such port (see --list)";
    case SerialOpenError::PermissionDenied:
        return which + "permission denied (join the group dialout, see \"Serial ports\" in linux-devices.md)";
    case SerialOpenError::Busy:
        return which + "in use by another program";
    case SerialOpenError::None:
    case SerialOpenError::Other:
        break;
    }
    return which + "it cannot be used";
}

}  // namespace tarvik::flash
