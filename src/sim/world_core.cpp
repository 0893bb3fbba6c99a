/*
 * Implements the shared simulated bus, with every function here expecting `m` held. HID devices
 * join and leave it through attach and detach, which announce each interface path to every live
 * monitor sink. restart and replaceAfterSeries bring devices back or swap them later through timed
 * tasks, which one worker thread runs under the same mutex. deliverOutput hands output reports to
 * the application or boot-loader model and decides from the model's state whether the device
 * restarts, unplugs or is replaced; deliverInput copies input reports into each reading
 * connection's inbox. transmitSerial checks a port's line rate and stamps each answer with the
 * time it arrives.
 */
#include "sim/world_core.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tarvik::sim {
namespace {

// Four lowercase hex digits, zero-padded: 0x12 becomes "0012".
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

// Ten bits per byte, truncated to whole microseconds: 3 bytes at 115200 take 30,000,000 / 115200 =
// 260 µs.
Clock::duration wireTime(std::size_t bytes, std::uint32_t rate) {
    if (rate == 0) {
        return {};
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(
        static_cast<std::int64_t>(bytes) * 10 * 1'000'000 / static_cast<std::int64_t>(rate)));
}

// The worker is declared last, so the task map, its condition variable and the stop flag exist
// before runTasks first locks `m`.
WorldCore::WorldCore() : worker([this] { runTasks(); }) {}

WorldCore::~WorldCore() {
    {
        std::lock_guard lock(m);
        // Set under the lock so the worker cannot miss it between checking the flag and starting
        // to wait; join then lets a running task finish, and tasks still pending are dropped.
        stopping = true;
    }
    tasksChanged.notify_all();
    worker.join();
}

void WorldCore::emit(DeviceChange change) {
    // Closed monitors are pruned first so the list does not grow; each sink's own mutex is taken
    // inside `m`, and a stopped sink receives nothing.
    std::erase_if(monitors, [](const std::weak_ptr<MonitorSink>& sink) { return sink.expired(); });
    for (const auto& weak : monitors) {
        if (auto sink = weak.lock()) {
            std::lock_guard sinkLock(sink->m);
            if (!sink->stopped) {
                sink->queue.push_back(change);
                sink->wake.notify_one();
            }
        }
    }
}

void WorldCore::schedule(Clock::duration delay, std::function<void()> task) {
    // Keyed by due time in a multimap, so tasks due at the same moment keep their order; the
    // notify makes the worker re-read the earliest due time.
    tasks.emplace(Clock::now() + delay, std::move(task));
    tasksChanged.notify_all();
}

// Restarting and Unplugged devices have no collections, so they show no interfaces and no paths.
std::vector<HidCollectionInfo> WorldCore::collectionsOf(const HidDevice& device) {
    switch (device.mode) {
    case SimHidMode::Application:
        return {HidApplicationModel::kCollections.begin(), HidApplicationModel::kCollections.end()};
    case SimHidMode::BootLoader:
        return {device.bootLoader.collection()};
    default:
        return {};
    }
}

std::string WorldCore::pathOf(const HidDevice& device, const HidCollectionInfo& collection) {
    // Paths include the node, so a device that comes back under another node has new paths. For
    // node 3, ids 0x1234:0x0001 and collection 2 this gives
    // "sim/hid3#vid_1234&pid_0001&mi_00&col02"; boot-loader paths carry no collection suffix.
    std::string path = "sim/hid" + std::to_string(device.node) + "#vid_";
    if (device.mode == SimHidMode::Application) {
        path += hex4(device.app->vendorId()) + "&pid_" + hex4(device.app->productId()) + "&mi_00&col";
        path += collection.number < 10 ? "0" + std::to_string(collection.number) : std::to_string(collection.number);
    } else {
        path += hex4(HidBootloaderModel::kVendorId) + "&pid_" + hex4(HidBootloaderModel::kProductId);
    }
    return path;
}

std::vector<HidInterfaceInfo> WorldCore::interfacesOf(const HidDevice& device) {
    std::vector<HidInterfaceInfo> out;
    for (const HidCollectionInfo& collection : collectionsOf(device)) {
        HidInterfaceInfo info;
        info.path = pathOf(device, collection);
        if (device.mode == SimHidMode::Application) {
            info.vendorId = device.app->vendorId();
            info.productId = device.app->productId();
        } else {
            info.vendorId = HidBootloaderModel::kVendorId;
            info.productId = HidBootloaderModel::kProductId;
        }
        info.inputReportLength = collection.inputReportLength;
        info.outputReportLength = collection.outputReportLength;
        info.featureReportLength = collection.featureReportLength;
        out.push_back(std::move(info));
    }
    return out;
}

void WorldCore::attach(HidDevice& device, SimHidMode mode) {
    // The mode is set first because interfacesOf, used below for the arrival events, reads it.
    device.mode = mode;
    device.busAddress = nextBusAddress++;
    if (reuseNodes) {
        // The lowest number no device on the bus holds, as hidraw gives its minors.
        std::uint32_t node = 0;
        // With devices on the bus at nodes 0 and 2, a newcomer gets 1. Devices that are restarting
        // or unplugged hold no number, so a restarting device may find its old number taken when
        // it returns.
        while (std::any_of(hidDevices.begin(), hidDevices.end(), [&](const auto& entry) {
            const HidDevice& other = *entry.second;
            return &other != &device && other.node == node &&
                   (other.mode == SimHidMode::Application || other.mode == SimHidMode::BootLoader);
        })) {
            ++node;
        }
        device.node = node;
    } else {
        device.node = nextHidNode++;
    }
    for (const auto& info : interfacesOf(device)) {
        emit({DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, info.path});
    }
}

void WorldCore::detach(HidDevice& device, SimHidMode mode) {
    // Removals are emitted before the mode changes, so they name the paths the device had on the
    // bus.
    for (const auto& info : interfacesOf(device)) {
        emit({DeviceChange::Kind::Removal, DeviceChange::DeviceClass::HidInterface, info.path});
    }
    // deliverOutput compares this against each connection's incarnation, so writes on connections
    // from this stay fail from now on; gone and the notify wake anyone blocked on them.
    ++device.incarnation;
    for (const auto& connection : device.connections) {
        connection->gone = true;
        connection->wake.notify_all();
    }
    device.connections.clear();
    device.mode = mode;
}

void WorldCore::restart(SimDeviceId id, HidDevice& device, SimHidMode target) {
    detach(device, SimHidMode::Restarting);
    // Read after detach's bump, so the task can tell whether the device left the bus again
    // meanwhile. The task captures the id rather than the device, since the entry may be erased
    // before it runs.
    const std::uint32_t incarnation = device.incarnation;
    schedule(reenumerationDelay, [this, id, incarnation, target] {
        auto found = hidDevices.find(id);
        if (found == hidDevices.end()) {
            return;
        }
        HidDevice& again = *found->second;
        // Pulled out while it was off the bus: it does not come back.
        if (again.mode != SimHidMode::Restarting || again.incarnation != incarnation) {
            return;
        }
        if (target == SimHidMode::BootLoader) {
            // The target model is power-cycled before it reappears, so it starts from its initial
            // state.
            again.bootLoader.PowerCycle();
        } else {
            again.app->PowerCycle();
        }
        attach(again, target);
    });
}

SimDeviceId WorldCore::plugApplication(const HidApplicationConfig& app, const HidBootloaderConfig& bootLoader,
                                       std::optional<SeriesReplacement> series) {
    const SimDeviceId id = nextDeviceId++;
    auto device = std::make_unique<HidDevice>(HidApplicationModel(app), bootLoader);
    HidDevice& added = *device;
    // The first device of a series has position 0 in its series, so it takes a new hub port, which
    // is then stored in the series; every replacement plugs into that same port.
    added.position = series && series->position != 0 ? series->position : nextHidPosition++;
    if (series) {
        series->position = added.position;
    }
    added.series = std::move(series);
    hidDevices.emplace(id, std::move(device));
    added.bootLoader.SetTransmit(
        [this, &added](std::span<const std::uint8_t> report) { deliverInput(added, report); });
    attach(added, SimHidMode::Application);
    return id;
}

void WorldCore::replaceAfterSeries(SimDeviceId id, const HidDevice& device) {
    const std::uint32_t incarnation = device.incarnation;
    // Copied by value because the task runs later, when the device may be gone.
    const SeriesReplacement series = *device.series;
    schedule(series.delay, [this, id, incarnation, series] {
        HidDevice* upgraded = findDevice(id);
        // Pulled out by someone else meanwhile, or upgraded again: not this task's business.
        if (upgraded == nullptr || upgraded->incarnation != incarnation || upgraded->mode != SimHidMode::BootLoader) {
            return;
        }
        detach(*upgraded, SimHidMode::Unplugged);
        // The fresh device gets a new id and a full second delay; the series it carries keeps the
        // hub position.
        schedule(series.delay, [this, series] { plugApplication(series.app, series.bootLoader, series); });
    });
}

bool WorldCore::deliverOutput(SimDeviceId id, const HidConnState& connection, std::span<const std::uint8_t> report) {
    auto found = hidDevices.find(id);
    if (found == hidDevices.end()) {
        return false;
    }
    HidDevice& device = *found->second;
    // Fails for an unknown device, a connection from an earlier stay, a device off the bus, or a
    // report whose length differs from the collection's output length.
    if (device.incarnation != connection.incarnation ||
        (device.mode != SimHidMode::Application && device.mode != SimHidMode::BootLoader)) {
        return false;
    }
    if (report.size() != connection.collection.outputReportLength) {
        return false;
    }
    if (device.mode == SimHidMode::Application) {
        device.app->ReceiveOutputReport(connection.collection.number, report);
        if (device.app->leaving()) {
            restart(id, device, SimHidMode::BootLoader);
        }
        return true;
    }
    // A change in the completes counter shows that this very report finished a session.
    const std::uint32_t completesBefore = device.bootLoader.counters().completes;
    device.bootLoader.ReceiveOutputReport(report);
    // An unplug takes precedence over a completion. Only a completion with code 1 on a device that
    // has an application goes back to it; any other completion starts a series replacement, if the
    // device belongs to one.
    if (device.bootLoader.unplugged()) {
        detach(device, SimHidMode::Unplugged);
    } else if (device.bootLoader.counters().completes != completesBefore) {
        if (device.bootLoader.completedWith() == std::uint8_t{1} && device.app) {
            restart(id, device, SimHidMode::Application);
        } else if (device.series) {
            replaceAfterSeries(id, device);
        }
    }
    return true;
}

Clock::time_point WorldCore::reserveFrame(HidDevice& device, Clock::time_point now) {
    // Divides by hidFrameLength, so it is only for a nonzero frame length. With a 1 ms frame and
    // now at busStart + 2.3 ms: frames = 3, giving busStart + 3 ms. Exactly on a boundary at 2 ms,
    // it still gives 3 ms, strictly after now.
    const auto frames = (now - busStart) / hidFrameLength + 1;
    Clock::time_point frame = busStart + frames * hidFrameLength;
    // If that frame already carried this device's previous report, it takes the next one: 3 ms
    // becomes 4 ms.
    if (frame <= device.lastFrame) {
        frame = device.lastFrame + hidFrameLength;
    }
    device.lastFrame = frame;
    return frame;
}

void WorldCore::deliverInput(HidDevice& device, std::span<const std::uint8_t> report) {
    for (const auto& connection : device.connections) {
        if (!connection->forRead || connection->shut) {
            continue;
        }
        // A full inbox drops the new report for that connection only; each reader gets its own
        // copy.
        if (connection->inbox.size() < kMaxQueuedReports) {
            connection->inbox.emplace_back(report.begin(), report.end());
            connection->wake.notify_all();
        }
    }
}

void WorldCore::transmitSerial(SerialPortEntry& port, std::span<const std::uint8_t> bytes) {
    const auto& connection = port.connection;
    // Without an open, live connection the answer is simply lost.
    if (!connection || connection->shut || connection->gone) {
        return;
    }
    // The far end decodes the answer only at the speed it was sent at; otherwise its UART
    // flags framing errors and the bytes are lost.
    if (!sameLineRate(port.device.listeningRate(), connection->rate)) {
        connection->errorFlags = true;
        return;
    }
    Clock::time_point arrives = Clock::now();
    if (port.line.paced) {
        // Answers queue behind each other on the wire: 10 bytes at 115200 take 868 µs, so two
        // answers written at once arrive 868 µs and 1736 µs from now.
        arrives = std::max(arrives, port.lineFreeAt) + wireTime(bytes.size(), port.device.listeningRate());
        port.lineFreeAt = arrives;
    }
    connection->inbox.push_back(Chunk{arrives, {bytes.begin(), bytes.end()}, 0});
    connection->wake.notify_all();
}

void WorldCore::removePort(SerialPortEntry& port) {
    // Repeated removal emits no second event. The entry stays in `ports` with present false, so
    // findPort still finds it while identifySerial does not.
    if (!port.present) {
        return;
    }
    port.present = false;
    if (port.connection) {
        port.connection->gone = true;
        port.connection->wake.notify_all();
        port.connection.reset();
    }
    emit({DeviceChange::Kind::Removal, DeviceChange::DeviceClass::SerialPort, port.name});
}

DeviceIdentity WorldCore::identityOf(SimDeviceId id, const HidDevice& device) {
    // Id 5 at position 2, node 3, bus address 7 gives "1-1.2", "SIM5", "sim/hid3", "1:7" and "3".
    // The position survives restarts, but the node and bus address may not.
    return {"1-1." + std::to_string(device.position), "SIM" + std::to_string(id), "sim/hid" + std::to_string(device.node),
            "1:" + std::to_string(device.busAddress), std::to_string(device.node)};
}

DeviceIdentity WorldCore::identifyHid(const std::string& path) const {
    // Matches only the paths a device has right now, so a path from an earlier stay, or one on a
    // device off the bus, gives an empty identity.
    for (const auto& [id, device] : hidDevices) {
        for (const auto& info : interfacesOf(*device)) {
            if (info.path == path) {
                return identityOf(id, *device);
            }
        }
    }
    return {};
}

DeviceIdentity WorldCore::identifySerial(const std::string& name) const {
    // Built from the port number on bus 2, for present ports only.
    for (const auto& [number, port] : ports) {
        if (port->name == name && port->present) {
            return {"2-1." + std::to_string(number), "SIMPORT" + std::to_string(number), name,
                    "2:" + std::to_string(number), name};
        }
    }
    return {};
}

SerialPortEntry* WorldCore::findPort(const std::string& name) {
    // Also returns ports that have been removed, so callers must check present themselves.
    for (auto& [number, port] : ports) {
        if (port->name == name) {
            return port.get();
        }
    }
    return nullptr;
}

HidDevice* WorldCore::findDevice(SimDeviceId id) {
    auto found = hidDevices.find(id);
    return found == hidDevices.end() ? nullptr : found->second.get();
}

void WorldCore::runTasks() {
    // The worker holds `m` except while waiting, so every task runs under it, as the functions
    // they call require.
    std::unique_lock lock(m);
    while (!stopping) {
        if (tasks.empty()) {
            tasksChanged.wait(lock);
            continue;
        }
        const auto due = tasks.begin()->first;
        if (Clock::now() < due) {
            // Also woken by schedule, so an earlier task added meanwhile is picked up on the next
            // pass.
            tasksChanged.wait_until(lock, due);
            continue;
        }
        auto task = std::move(tasks.begin()->second);
        // Erased before it runs, while begin() still names it, because the task may schedule
        // others that would then sort first.
        tasks.erase(tasks.begin());
        task();
    }
}

}  // namespace tarvik::sim
