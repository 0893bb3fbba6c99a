#include "control/run_control.h"

#include <algorithm>
#include <mutex>

#include "links/hid_discovery.h"
#include "links/usart_device.h"
#include "protocol/frames.h"
#include "protocol/serial_run.h"

namespace tarvik {
namespace {

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
    return hid_discovery::lowerAscii(a) == hid_discovery::lowerAscii(b);
}

// The physical device a HID path belongs to: its USB location where the platform knows it, which
// all its collections share and which a restart into the boot loader keeps; otherwise what the
// paths of its collections share (on Windows the device instance they hang from).
std::string physicalDevice(const std::string& path, const DeviceIdentity& identity) {
    if (!identity.location.empty()) {
        return "location " + identity.location;
    }
    return "interface " + hid_discovery::interfaceOfPath(path);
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
    : RunControl(packageInfo, key, runView, std::vector<WinHidDevice*>{&hid}, serial) {}

RunControl::RunControl(const PackageInfo& packageInfo, HandshakeKey key, RunControlView& runView,
                       std::vector<WinHidDevice*> hidSlots, UsartDevice& serial)
    : package(packageInfo),
      handshakeKey(key),
      view(runView),
      serialDevice(serial),
      runGeneration(std::make_shared<std::atomic<std::uint64_t>>(0)),
      switcher(buildHidFrame(command::EnterBoot, {}),
               [this, generation = runGeneration](const BootSwitcher::Request& request, HidOpenError error) {
                   // Shown once the handler that sent the switch is done (Start has yet to prepare
                   // the run that an arriving boot loader would start), and only while the Start
                   // that sent it lasts (the request's mark).
                   view.post([this, generation, request, problem = openProblem(error)] {
                       if (generation->load() != request.mark) {
                           return;
                       }
                       // Not switched after all: announced again (once udev has given access, say),
                       // it is tried again.
                       forgetSwitch(request.identity);
                       // A device that left before it could be opened has nothing the user could fix.
                       if (problem != OpenProblem::Gone && reportedAppPaths.insert(request.path).second) {
                           view.showOpenFailure({OpenFailure::Device::ApplicationDevice, request.path, problem,
                                                 package.vendorId, package.productId});
                       }
                   });
               }) {
    for (WinHidDevice* device : hidSlots) {
        runSlots.push_back({device, false, {}});
    }
}

RunControl::~RunControl() {
    // What the switcher or a run still posts is dropped: it would reach a control that is gone.
    runGeneration->fetch_add(1);
    switcher.cancel();
    if (monitor) {
        monitor->Stop();
    }
    // The device objects outlive this control: leave them with no callable that points here.
    if (hidMode()) {
        for (const Slot& slot : runSlots) {
            slot.device->SetEventCallback({});
        }
    } else {
        serialDevice.SetEventCallback({});
    }
}

void RunControl::hookUp() {
    if (hidMode()) {
        for (std::size_t i = 0; i < runSlots.size(); ++i) {
            runSlots[i].device->SetHandshakeKey(handshakeKey);
            runSlots[i].device->SetEventCallback(makeEventCallable(true, i));
        }
    } else {
        serialDevice.SetHandshakeKey(handshakeKey);
        serialDevice.SetEventCallback(makeEventCallable(false, 0));
    }
    // One monitor serves both modes: HID arrivals drive the HID mode, port changes refresh the
    // serial mode's port list.
    monitor = WinHidDevice::RegisterHidNotification([this](const DeviceChange& change) {
        view.post([this, change] { onDeviceChange(change); });
    });
}

RunEvent RunControl::makeEventCallable(bool fromHid, std::size_t slot) {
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
    return [this, fromHid, slot, generation = runGeneration, last](std::uint32_t kind, std::uint32_t value, std::int32_t) {
        const std::uint64_t postedIn = generation->load();
        {
            const std::lock_guard lock(last->mutex);
            if (kind == 1 && last->progress == value && last->generation == postedIn) {
                return;
            }
            last->generation = postedIn;
            last->progress = kind == 1 ? std::optional<std::uint32_t>(value) : std::nullopt;
        }
        view.post([this, fromHid, slot, generation, postedIn, kind, value] {
            if (generation->load() != postedIn) {
                return;
            }
            if (fromHid) {
                onHidEvent(slot, kind, value);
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
        switchedAt.clear();
        appQueue.clear();
        bootQueue.clear();
        HidPathList found;
        WinHidDevice::FindByCollection(found, package.vendorId, package.productId, kAppInterface, kAppCollection);
        keepAccepted(found);
        enqueue(appQueue, found);
        sendBootSwitch();
        WinHidDevice::FindByIds(found, kBootVendorId, kBootProductId);
        keepAccepted(found);
        enqueue(bootQueue, found);
        for (const Slot& slot : runSlots) {
            slot.device->PrepareUpgrade(package.image, package.imageSize);
        }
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
    view.runStarted(0, *port);
    serialDevice.StartUpgrade();
}

void RunControl::setRunning(bool on) {
    isRunning = on;
    view.showRunning(on);
    if (on) {
        runsStarted = 0;
        return;
    }
    runGeneration->fetch_add(1);
    if (hidMode()) {
        switcher.cancel();
        for (Slot& slot : runSlots) {
            slot.device->StopUpgrade();
            slot.busy = false;
            slot.deviceKey.clear();
        }
    } else {
        view.stopRepeatTimer();
        serialDevice.StopUpgrade();
        if (serialDevice.isOpen()) {
            serialDevice.Close();
        }
    }
}

std::size_t RunControl::runsUnderWay() const {
    return static_cast<std::size_t>(std::count_if(runSlots.begin(), runSlots.end(), [](const Slot& s) { return s.busy; }));
}

void RunControl::setDeviceFilter(std::function<bool(const std::string& path)> accept) {
    deviceFilter = std::move(accept);
}

void RunControl::keepAccepted(HidPathList& paths) const {
    if (deviceFilter) {
        std::erase_if(paths, [this](const std::string& path) { return !deviceFilter(path); });
    }
}

HidPathList RunControl::pathsOf(const DeviceQueue& queue) {
    HidPathList paths;
    for (const QueuedDevice& entry : queue) {
        paths.push_back(entry.path);
    }
    return paths;
}

bool RunControl::queuedOrOpen(const std::string& key) const {
    const auto sameDevice = [&](const QueuedDevice& entry) { return entry.key == key; };
    return std::any_of(appQueue.begin(), appQueue.end(), sameDevice) ||
           std::any_of(bootQueue.begin(), bootQueue.end(), sameDevice) ||
           std::any_of(runSlots.begin(), runSlots.end(), [&](const Slot& s) { return s.busy && s.deviceKey == key; });
}

void RunControl::enqueue(DeviceQueue& queue, const HidPathList& paths) {
    // A device announced twice (found at Start and then arriving, or once per collection) is one
    // board: a second entry would give it a second run, in another slot or after its first.
    for (const std::string& path : paths) {
        DeviceIdentity identity = WinHidDevice::Identify(path);
        std::string key = physicalDevice(path, identity);
        if (!queuedOrOpen(key)) {
            queue.push_back({path, std::move(identity), std::move(key)});
        }
    }
}

bool RunControl::switchedBefore(const DeviceIdentity& identity) const {
    const auto at = switchedAt.find(identity.location);
    return at != switchedAt.end() && !identity.busAddress.empty() && at->second == identity.busAddress;
}

void RunControl::noteSwitch(const DeviceIdentity& identity) {
    // Without a location and bus address the platform cannot tell a device's next stay from this
    // one; nothing there announces a device anew without it leaving the bus.
    if (!identity.location.empty() && !identity.busAddress.empty()) {
        switchedAt[identity.location] = identity.busAddress;
    }
}

void RunControl::forgetSwitch(const DeviceIdentity& identity) {
    const auto at = switchedAt.find(identity.location);
    if (at != switchedAt.end() && at->second == identity.busAddress) {
        switchedAt.erase(at);
    }
}

bool RunControl::mayStartRun() const { return view.repeatOn() || runsStarted < runSlots.size(); }

WinHidDevice* RunControl::idleDevice() const {
    // A slot stays busy until its result has been handled here, even though its link closes
    // before the result is posted: a new run must not take the slot in between.
    const auto idle = std::find_if(runSlots.begin(), runSlots.end(),
                                   [](const Slot& s) { return !s.busy && !s.device->isOpen(); });
    return idle == runSlots.end() ? nullptr : idle->device;
}

void RunControl::sendBootSwitch() {
    // While every slot is busy the devices wait in the queue until a run ends.
    if (idleDevice() == nullptr) {
        return;
    }
    std::vector<BootSwitcher::Request> requests;
    for (const QueuedDevice& entry : appQueue) {
        if (switchedBefore(entry.identity)) {
            continue;
        }
        noteSwitch(entry.identity);
        requests.push_back({entry.path, entry.identity, runGeneration->load()});
    }
    appQueue.clear();
    switcher.send(std::move(requests));
}

void RunControl::waitForSwitches() { switcher.waitIdle(); }

void RunControl::startNextHidRun() {
    while (isRunning && !bootQueue.empty() && mayStartRun()) {
        const auto slot = std::find_if(runSlots.begin(), runSlots.end(),
                                       [](const Slot& s) { return !s.busy && !s.device->isOpen(); });
        if (slot == runSlots.end()) {
            return;
        }
        const QueuedDevice next = bootQueue.front();
        const std::string& path = next.path;
        bootQueue.erase(bootQueue.begin());
        if (!slot->device->Open(path)) {
            view.showOpenFailure({OpenFailure::Device::BootLoader, path, openProblem(slot->device->lastOpenError()),
                                  kBootVendorId, kBootProductId});
            // Stopping would also abort the other runSlots' upgrades half-way: the device that could
            // not be opened is left alone and the others go on.
            if (runsUnderWay() == 0) {
                setRunning(false);
                return;
            }
            continue;
        }
        // The queued board may have left and another taken its node number since: that one is
        // not upgraded under this entry's key, but queued by its own arrival.
        if (!sameStayOnTheBus(slot->device->OpenedIdentity(), next.identity)) {
            slot->device->Close();
            continue;
        }
        const std::uint8_t singleRun = view.repeatOn() ? 0 : 1;
        slot->busy = true;
        slot->deviceKey = next.key;
        ++runsStarted;
        view.runStarted(static_cast<std::size_t>(slot - runSlots.begin()), path);
        // A run that cannot begin has already reported its failure; the entry is used up either way.
        (void)slot->device->StartUpgrade(singleRun);
    }
}

void RunControl::onHidEvent(std::size_t slot, std::uint32_t kind, std::uint32_t value) {
    // Whatever a stopped run still had on its way is not shown: no progress and no result.
    if (!isRunning || slot >= runSlots.size() || !runSlots[slot].busy) {
        return;
    }
    if (kind == 1) {
        view.showSlotProgress(slot, value);
    } else if (kind == 0) {
        runSlots[slot].busy = false;
        runSlots[slot].deviceKey.clear();
        onResult(slot, hidRunSucceeded(value), value);
    }
}

void RunControl::onSerialEvent(std::uint32_t kind, std::uint32_t value) {
    if (!isRunning) {
        return;
    }
    if (kind == 1) {
        view.showSlotProgress(0, value);
    } else if (kind == 0 && value == kSerialPortGone) {
        // The port's removal may reach the control before this result or after it; either way the
        // series ends as the removal ends it, and the port list no longer offers the port.
        view.showSlotResult(0, false, value);
        setRunning(false);
        view.refreshPorts();
    } else if (kind == 0) {
        onResult(0, serialRunSucceeded(value), value);
    }
}

void RunControl::onResult(std::size_t slot, bool success, std::uint32_t value) {
    view.showSlotResult(slot, success, value);
    // The user may have pressed Stop while a failure message was up.
    if (!isRunning) {
        return;
    }
    if (hidMode()) {
        if (!mayStartRun()) {
            // The other runSlots finish their runs; the last one to end stops the control.
            if (runsUnderWay() == 0) {
                setRunning(false);
            }
            return;
        }
        sendBootSwitch();
        startNextHidRun();
        return;
    }
    if (!view.repeatOn()) {
        setRunning(false);
        return;
    }
    const auto seconds = static_cast<std::uint32_t>(std::max<std::int32_t>(view.delaySeconds(), 0));
    view.startRepeatTimer(std::chrono::milliseconds(seconds * kMillisecondsPerSecond));
}

void RunControl::onTimer() {
    view.stopRepeatTimer();
    if (!isRunning || hidMode()) {
        return;
    }
    view.showSlotProgress(0, 0);
    if (const std::optional<std::string> port = view.selectedPort()) {
        view.runStarted(0, *port);
    }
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
        if (deviceFilter && !deviceFilter(change.path)) {
            return;
        }
        if (WinHidDevice::PathHasIds(change.path, kBootVendorId, kBootProductId)) {
            enqueue(bootQueue, {change.path});
            startNextHidRun();
        } else if (WinHidDevice::PathHasCollection(change.path, package.vendorId, package.productId, kAppInterface,
                                                   kAppCollection)) {
            enqueue(appQueue, {change.path});
            sendBootSwitch();
        }
        return;
    }
    for (DeviceQueue* queue : {&appQueue, &bootQueue}) {
        const auto it = std::find_if(queue->begin(), queue->end(),
                                     [&](const QueuedDevice& entry) { return equalIgnoringAsciiCase(entry.path, change.path); });
        if (it != queue->end()) {
            queue->erase(it);
        }
    }
}

}  // namespace tarvik
