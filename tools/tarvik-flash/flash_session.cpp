#include "flash_session.h"

#include <algorithm>

#include "control/run_failure.h"
#include "links/usart_device.h"
#include "output_text.h"
#include "protocol/frames.h"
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

}  // namespace

FlashSession::FlashSession(EventLoop& eventLoop, const FlashOptions& flashOptions, const PackageInfo& packageInfo,
                           HandshakeKey key, std::string portText, Output out, WinHidDevice& hid,
                           UsartDevice& serial)
    : loop(eventLoop),
      options(flashOptions),
      package(packageInfo),
      port(std::move(portText)),
      output(out),
      hidDevice(hid),
      serialDevice(serial),
      meter(packageInfo.imageSize),
      control(packageInfo, key, *this, hid, serial) {}

FlashSession::~FlashSession() {
    if (control.running()) {
        control.setRunning(false);
    }
}

int FlashSession::run() {
    control.hookUp();
    control.onStartStop();
    if (!control.running()) {
        // Only a serial port that does not open leaves the control idle without a word.
        output.err << "tarvik-flash: " << openFailure() << '\n';
        return kExitFailed;
    }
    if (control.hidMode() && !hidDevice.isOpen()) {
        announceWaiting = true;
    }
    armWait();
    while (control.running()) {
        if (announceWaiting && control.hidMode() && !hidDevice.isOpen()) {
            waitingNote();
        }
        announceWaiting = false;
        std::optional<Clock::time_point> deadline = waitDeadline;
        if (repeatDeadline && (!deadline || *repeatDeadline < *deadline)) {
            deadline = repeatDeadline;
        }
        loop.wait(deadline);
        if (loop.interrupted()) {
            interrupted = true;
            clearBar();
            output.err << "tarvik-flash: interrupted: the upgrade is stopped\n" << std::flush;
            control.setRunning(false);
            break;
        }
        const Clock::time_point now = Clock::now();
        if (control.running() && repeatDeadline && now >= *repeatDeadline) {
            repeatDeadline.reset();
            control.onTimer();
            armWait();
        }
        if (control.running() && waitDeadline && now >= *waitDeadline) {
            waitDeadline.reset();
            if (!runUnderWay()) {
                waitRanOut = true;
                clearBar();
                output.err << "tarvik-flash: no upgrade began within " << options.wait->count() << " s\n";
                control.setRunning(false);
            }
        }
    }
    clearBar();
    if (options.repeat && !output.json) {
        note(std::to_string(successes) + (successes == 1 ? " upgrade" : " upgrades") + " succeeded, " +
             std::to_string(failures) + " failed");
    }
    return exitStatus();
}

int FlashSession::exitStatus() const {
    if (interrupted) {
        return kExitInterrupted;
    }
    if (waitRanOut) {
        return kExitFailed;
    }
    if (options.repeat) {
        return countReached() ? kExitOk : kExitFailed;
    }
    return successes + failures > 0 && lastSucceeded ? kExitOk : kExitFailed;
}

void FlashSession::post(std::function<void()> task) { loop.post(std::move(task)); }

void FlashSession::showRunning(bool) {
    // Nothing to lock or relabel: the command line was fixed at start.
}

void FlashSession::showProgress(std::uint32_t percent) {
    if (percent != 0) {
        // Data is moving: whatever the wait was for has come.
        waitDeadline.reset();
    }
    if (!meter.update(percent, Clock::now())) {
        return;
    }
    if (output.json) {
        output.out << progressJson(meter.percent()) << '\n' << std::flush;
    }
    if (output.progressBar) {
        const std::string line = meter.line();
        output.err << '\r' << line;
        if (line.size() < barLength) {
            output.err << std::string(barLength - line.size(), ' ');
        }
        output.err << std::flush;
        barShown = true;
        barLength = std::max(barLength, line.size());
    }
}

void FlashSession::showResult(bool success, std::uint32_t value) {
    if (success) {
        ++successes;
    } else {
        ++failures;
    }
    lastSucceeded = success;
    clearBar();
    meter.restart();
    const std::uint32_t number = successes + failures;
    const std::string reason = success ? std::string() : failureReason(control.hidMode(), value);
    if (output.json) {
        output.out << (success ? successJson() : failureJson(value, reason)) << '\n' << std::flush;
    } else if (success) {
        note("upgrade " + std::to_string(number) + " succeeded");
    } else {
        note("upgrade " + std::to_string(number) + " failed: " + reason + " (value " + std::to_string(value) + ")");
    }
    if (success && options.countInSettings && !countUpgradeInSettings()) {
        // The upgrade itself succeeded; only the window's tally missed it.
        output.err << "tarvik-flash: the window's upgrade counter could not be stored in its settings file\n";
    }
    // HID goes straight on to the next device; serial pauses first, and the pause is not a wait
    // for a device.
    if (control.hidMode()) {
        armWait();
        announceWaiting = true;
    } else {
        waitDeadline.reset();
    }
}

void FlashSession::showMessage(RunMessage message) {
    clearBar();
    switch (message) {
    case RunMessage::PortNotSelected:
        output.err << "tarvik-flash: no serial port selected\n";
        return;
    case RunMessage::DeviceInUse:
        output.err << "tarvik-flash: " << openFailure() << '\n';
        return;
    }
}

void FlashSession::showOpenFailure(const OpenFailure& failure) {
    // A serial port that does not open ends the session, which says so in its own words.
    if (failure.device == OpenFailure::Device::ApplicationDevice) {
        clearBar();
        output.err << "tarvik-flash: " << terminalSafe(openFailureText(failure, Language::English)) << '\n';
    }
}

bool FlashSession::repeatOn() const { return options.repeat && !countReached(); }

std::optional<std::string> FlashSession::selectedPort() const {
    return port.empty() ? std::nullopt : std::optional<std::string>(port);
}

int FlashSession::baudSelection() const {
    const std::uint32_t speed = options.speed.value_or(kDefaultSpeed);
    const auto* found = std::find(baudRates.begin(), baudRates.end(), speed);
    return found == baudRates.end() ? -1 : static_cast<int>(found - baudRates.begin());
}

std::int32_t FlashSession::delaySeconds() const { return options.delaySeconds.value_or(kDefaultDelaySeconds); }

void FlashSession::startRepeatTimer(std::chrono::milliseconds interval) { repeatDeadline = Clock::now() + interval; }

void FlashSession::stopRepeatTimer() { repeatDeadline.reset(); }

void FlashSession::refreshPorts() {
    // There is no port list to rebuild. A port that goes away fails the run under way, or, while
    // the run is still waking the boot loader, runs into --wait.
}

bool FlashSession::countReached() const { return options.count && successes >= *options.count; }

bool FlashSession::runUnderWay() const {
    if (control.hidMode()) {
        return hidDevice.isOpen();
    }
    const SerialRunState state = serialDevice.runState();
    return state != SerialRunState::Idle && state != SerialRunState::AwaitBoot && state != SerialRunState::Syncing;
}

void FlashSession::armWait() {
    if (options.wait) {
        waitDeadline = Clock::now() + *options.wait;
    }
}

void FlashSession::waitingNote() {
    note("waiting for a device: " + hex4(package.vendorId) + ":" + hex4(package.productId) +
         " in application mode, or a boot loader " + hex4(RunControl::kBootVendorId) + ":" +
         hex4(RunControl::kBootProductId));
}

void FlashSession::note(const std::string& line) {
    if (output.json) {
        return;
    }
    clearBar();
    output.err << line << '\n' << std::flush;
}

void FlashSession::clearBar() {
    if (!barShown) {
        return;
    }
    output.err << '\r' << std::string(barLength, ' ') << '\r' << std::flush;
    barShown = false;
}

std::string FlashSession::openFailure() const {
    if (control.hidMode()) {
        switch (hidDevice.lastOpenError()) {
        case HidOpenError::PermissionDenied:
            return "cannot open the boot loader: permission denied (install the udev rule, see \"Installing\" in "
                   "the README)";
        case HidOpenError::Busy:
            return "This device is in use, please release it first";
        case HidOpenError::NotFound:
            return "the boot loader went away before it could be opened";
        case HidOpenError::None:
        case HidOpenError::Other:
            break;
        }
        return "cannot open the boot loader";
    }
    const std::string which = "cannot open the serial port " + terminalSafe(options.port.value_or(port)) + ": ";
    switch (serialDevice.lastOpenError()) {
    case SerialOpenError::NotFound:
        return which + "no such port (see --list)";
    case SerialOpenError::PermissionDenied:
        return which + "permission denied (join the group dialout, see \"Installing\" in the README)";
    case SerialOpenError::Busy:
        return which + "in use by another program";
    case SerialOpenError::None:
    case SerialOpenError::Other:
        break;
    }
    return which + "it cannot be used";
}

}  // namespace tarvik::flash
