#include "control/run_control.h"

#include <algorithm>
#include <mutex>

#include "links/usart_device.h"
#include "protocol/frames.h"

namespace tarvik {
namespace {

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

void eraseFirstIgnoringCase(HidPathList& list, const std::string& path) {
    auto it = std::find_if(list.begin(), list.end(), [&](const std::string& p) { return equalIgnoringAsciiCase(p, path); });
    if (it != list.end()) {
        list.erase(it);
    }
}

constexpr std::uint64_t kMillisecondsPerSecond = 1000;

OpenProblem openProblem(SerialOpenError error) {
    switch (error) {
    case SerialOpenError::PermissionDenied:
        return OpenProblem::PermissionDenied;
    case SerialOpenError::Busy:
        return OpenProblem::Busy;
    case SerialOpenError::NotFound:
        return OpenProblem::Gone;
    case SerialOpenError::None:
    case SerialOpenError::Other:
        break;
    }
    return OpenProblem::Other;
}

OpenProblem openProblem(HidOpenError error) {
    switch (error) {
    case HidOpenError::PermissionDenied:
        return OpenProblem::PermissionDenied;
    case HidOpenError::Busy:
        return OpenProblem::Busy;
    case HidOpenError::NotFound:
        return OpenProblem::Gone;
    case HidOpenError::None:
    case HidOpenError::Other:
        break;
    }
    return OpenProblem::Other;
}

}  // namespace

RunControl::RunControl(const PackageInfo& packageInfo, HandshakeKey key, RunControlView& runView, WinHidDevice& hid,
                       UsartDevice& serial)
    : package(packageInfo),
      handshakeKey(key),
      view(runView),
      hidDevice(hid),
      serialDevice(serial),
      runGeneration(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

RunControl::~RunControl() {
    if (monitor) {
        monitor->Stop();
    }
    // The device objects outlive this control: leave them with no callable that points here.
    if (hidMode()) {
        hidDevice.SetEventCallback({});
    } else {
        serialDevice.SetEventCallback({});
    }
}

void RunControl::hookUp() {
    if (hidMode()) {
        hidDevice.SetHandshakeKey(handshakeKey);
        hidDevice.SetEventCallback(makeEventCallable(true));
    } else {
        serialDevice.SetHandshakeKey(handshakeKey);
        serialDevice.SetEventCallback(makeEventCallable(false));
    }
    // One monitor serves both modes: HID arrivals drive the HID mode, port changes refresh the
    // serial mode's port list.
    monitor = WinHidDevice::RegisterHidNotification([this](const DeviceChange& change) {
        view.post([this, change] { onDeviceChange(change); });
    });
}

RunEvent RunControl::makeEventCallable(bool fromHid) {
    // A HID run reports progress after every data report, thousands of times a run, while the bar
    // moves only when the percentage does. A percentage equal to the one posted last in this run is
    // not posted again, so the run's writing thread wakes the user-interface thread about a hundred
    // times a run instead of once per report. After a result or a Stop (a new generation) the next percentage
    // goes out whatever it is.
    struct LastPosted {
        std::mutex mutex;
        std::uint64_t generation = 0;
        std::optional<std::uint32_t> progress;
    };
    auto last = std::make_shared<LastPosted>();
    return [this, fromHid, generation = runGeneration, last](std::uint32_t kind, std::uint32_t value, std::int32_t) {
        const std::uint64_t postedIn = generation->load();
        {
            const std::lock_guard lock(last->mutex);
            if (kind == 1 && last->progress == value && last->generation == postedIn) {
                return;
            }
            last->generation = postedIn;
            last->progress = kind == 1 ? std::optional<std::uint32_t>(value) : std::nullopt;
        }
        view.post([this, fromHid, generation, postedIn, kind, value] {
            if (generation->load() != postedIn) {
                return;
            }
            if (fromHid) {
                onHidEvent(kind, value);
            } else {
                onSerialEvent(kind, value);
            }
        });
    };
}

void RunControl::onStartStop() {
    if (isRunning) {
        setRunning(false);
        return;
    }
    if (hidMode()) {
        setRunning(true);
        reportedAppPaths.clear();
        WinHidDevice::FindByCollection(appPaths, package.vendorId, package.productId, kAppInterface, kAppCollection);
        sendBootSwitch();
        WinHidDevice::FindByIds(bootPaths, kBootVendorId, kBootProductId);
        hidDevice.PrepareUpgrade(package.image, package.imageSize);
        startNextHidRun();
        return;
    }
    const std::optional<std::string> port = view.selectedPort();
    if (!port) {
        view.showMessage(RunMessage::PortNotSelected);
        return;
    }
    if (!serialDevice.Open(*port, package.serialBaudRate)) {
        view.showOpenFailure({OpenFailure::Device::SerialPort, *port, openProblem(serialDevice.lastOpenError())});
        return;
    }
    setRunning(true);
    serialDevice.PrepareUpgrade(package.image, package.imageSize, package.serialBaudRate, view.baudSelection());
    serialDevice.StartUpgrade();
}

void RunControl::setRunning(bool on) {
    isRunning = on;
    view.showRunning(on);
    if (on) {
        return;
    }
    runGeneration->fetch_add(1);
    if (hidMode()) {
        hidDevice.StopUpgrade();
    } else {
        view.stopRepeatTimer();
        serialDevice.StopUpgrade();
        if (serialDevice.isOpen()) {
            serialDevice.Close();
        }
    }
}

void RunControl::sendBootSwitch() {
    if (hidDevice.isOpen()) {
        return;
    }
    const std::vector<std::uint8_t> enterBoot = buildHidFrame(command::EnterBoot, {});
    std::vector<OpenFailure> failures;
    for (const std::string& path : appPaths) {
        if (!hidDevice.Open(path)) {
            // A device that left before it could be opened has nothing the user could fix.
            const OpenProblem problem = openProblem(hidDevice.lastOpenError());
            if (problem != OpenProblem::Gone && reportedAppPaths.insert(path).second) {
                failures.push_back({OpenFailure::Device::ApplicationDevice, path, problem, package.vendorId,
                                    package.productId});
            }
            continue;
        }
        hidDevice.SetOutputReport(enterBoot);
        hidDevice.Close();
    }
    appPaths.clear();
    // Shown once the caller is done too: a modal message lets arrivals in, and Start has yet to
    // prepare the run that an arriving boot loader would start.
    if (!failures.empty()) {
        view.post([this, failures = std::move(failures)] {
            for (const OpenFailure& failure : failures) {
                view.showOpenFailure(failure);
            }
        });
    }
}

void RunControl::startNextHidRun() {
    if (hidDevice.isOpen() || bootPaths.empty()) {
        return;
    }
    if (!hidDevice.Open(bootPaths.front())) {
        view.showMessage(RunMessage::DeviceInUse);
        setRunning(false);
        return;
    }
    const std::uint8_t singleRun = view.repeatOn() ? 0 : 1;
    // A run that cannot begin has already reported its failure; the entry is used up either way.
    (void)hidDevice.StartUpgrade(singleRun);
    bootPaths.erase(bootPaths.begin());
}

void RunControl::onHidEvent(std::uint32_t kind, std::uint32_t value) {
    // Whatever a stopped run still had on its way is not shown: no progress and no result.
    if (!isRunning) {
        return;
    }
    if (kind == 1) {
        view.showProgress(value);
    } else if (kind == 0) {
        onResult(hidRunSucceeded(value), value);
    }
}

void RunControl::onSerialEvent(std::uint32_t kind, std::uint32_t value) {
    if (!isRunning) {
        return;
    }
    if (kind == 1) {
        view.showProgress(value);
    } else if (kind == 0) {
        onResult(serialRunSucceeded(value), value);
    }
}

void RunControl::onResult(bool success, std::uint32_t value) {
    view.showResult(success, value);
    // The user may have pressed Stop while a failure message was up.
    if (!isRunning) {
        return;
    }
    if (!view.repeatOn()) {
        setRunning(false);
        return;
    }
    if (hidMode()) {
        sendBootSwitch();
        startNextHidRun();
    } else {
        const auto seconds = static_cast<std::uint32_t>(std::max<std::int32_t>(view.delaySeconds(), 0));
        view.startRepeatTimer(std::chrono::milliseconds(seconds * kMillisecondsPerSecond));
    }
}

void RunControl::onTimer() {
    view.stopRepeatTimer();
    if (!isRunning || hidMode()) {
        return;
    }
    view.showProgress(0);
    serialDevice.StartUpgrade();
}

void RunControl::onDeviceChange(const DeviceChange& change) {
    if (change.deviceClass != DeviceChange::DeviceClass::HidInterface) {
        if (!hidMode()) {
            view.refreshPorts();
        }
        return;
    }
    if (!hidMode() || !isRunning) {
        return;
    }
    if (change.kind == DeviceChange::Kind::Arrival) {
        if (WinHidDevice::PathHasIds(change.path, kBootVendorId, kBootProductId)) {
            bootPaths.push_back(change.path);
            startNextHidRun();
        } else if (WinHidDevice::PathHasCollection(change.path, package.vendorId, package.productId, kAppInterface,
                                                   kAppCollection)) {
            appPaths.push_back(change.path);
            sendBootSwitch();
        }
        return;
    }
    eraseFirstIgnoringCase(appPaths, change.path);
    eraseFirstIgnoringCase(bootPaths, change.path);
}

}  // namespace tarvik
