/*
 * Implements World, the handle tests and the demo use to shape the shared WorldCore. Every setter,
 * plug, unplug and query takes the core's mutex for its whole body, so it is serialised with the
 * backend threads that use the same core. HID devices and serial ports live as unique_ptrs in the
 * core's maps, keyed by ids from counters, and each model's transmit callback is bound to the core
 * and to its own entry so that its output goes back through the core. Queries return copies of the
 * current state, not references into it.
 */
#include "sim/world.h"

#include <algorithm>
#include <utility>

#include "sim/world_core.h"

namespace tarvik::sim {

World::World() : state(std::make_shared<WorldCore>()) {}
World::~World() = default;

void World::setReenumerationDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state->m);
    state->reenumerationDelay = delay;
}

void World::setHidFrameLength(std::chrono::microseconds length) {
    std::lock_guard lock(state->m);
    // A negative length is clamped to zero, which the HID backend treats as an unpaced bus.
    state->hidFrameLength = std::max(length, std::chrono::microseconds::zero());
}

void World::setNodeReuse(bool reuse) {
    std::lock_guard lock(state->m);
    state->reuseNodes = reuse;
}

SimDeviceId World::plugHidApplication(const HidApplicationConfig& app, const HidBootloaderConfig& bootLoader) {
    std::lock_guard lock(state->m);
    return state->plugApplication(app, bootLoader, std::nullopt);
}

SimDeviceId World::plugHidApplication(const HidApplicationConfig& app, const HidBootloaderConfig& bootLoader,
                                      std::chrono::milliseconds nextDeviceDelay) {
    std::lock_guard lock(state->m);
    // Differs from the first overload only by handing the core a SeriesReplacement built from the
    // same configs and the given delay instead of nullopt.
    return state->plugApplication(app, bootLoader, SeriesReplacement{app, bootLoader, nextDeviceDelay});
}

SimDeviceId World::plugHidBootloader(const HidBootloaderConfig& bootLoader) {
    std::lock_guard lock(state->m);
    const SimDeviceId id = state->nextDeviceId++;
    auto device = std::make_unique<HidDevice>(std::nullopt, bootLoader);
    // The reference is taken before the unique_ptr moves into the map; the object keeps its
    // address, so the callback's &added stays valid while the entry remains in the map.
    HidDevice& added = *device;
    added.position = state->nextHidPosition++;
    state->hidDevices.emplace(id, std::move(device));
    added.bootLoader.SetTransmit(
        [core = state.get(), &added](std::span<const std::uint8_t> report) { core->deliverInput(added, report); });
    state->attach(added, SimHidMode::BootLoader);
    return id;
}

bool World::unplugHid(SimDeviceId id) {
    std::lock_guard lock(state->m);
    HidDevice* device = state->findDevice(id);
    // A second unplug returns false; the entry stays in the map in Unplugged mode, so later
    // queries by this id still find it.
    if (device == nullptr || device->mode == SimHidMode::Unplugged) {
        return false;
    }
    state->detach(*device, SimHidMode::Unplugged);
    return true;
}

bool World::setHidFaults(SimDeviceId id, const HidBootloaderFaults& faults) {
    std::lock_guard lock(state->m);
    HidDevice* device = state->findDevice(id);
    if (device == nullptr) {
        return false;
    }
    // Only an unknown id is refused, so faults can be set on an unplugged device as well.
    device->bootLoader.faults() = faults;
    return true;
}

bool World::setHidAccess(SimDeviceId id, SimAccess access) {
    std::lock_guard lock(state->m);
    HidDevice* device = state->findDevice(id);
    if (device == nullptr) {
        return false;
    }
    device->access = access;
    return true;
}

std::optional<SimHidDeviceState> World::hidDevice(SimDeviceId id) const {
    std::lock_guard lock(state->m);
    const HidDevice* device = state->findDevice(id);
    if (device == nullptr) {
        return std::nullopt;
    }
    SimHidDeviceState out;
    out.mode = device->mode;
    for (const auto& info : WorldCore::interfacesOf(*device)) {
        out.paths.push_back(info.path);
    }
    out.flash = device->bootLoader.flash();
    out.counters = device->bootLoader.counters();
    out.completedWith = device->bootLoader.completedWith();
    // A device plugged as a boot loader only has no application and reports zero ignored reports.
    out.ignoredAppReports = device->app ? device->app->ignoredReports() : 0;
    return out;
}

std::optional<Clock::time_point> World::lastHidFrame(SimDeviceId id) const {
    std::lock_guard lock(state->m);
    const HidDevice* device = state->findDevice(id);
    // A default-constructed lastFrame is treated as no frame recorded yet.
    if (device == nullptr || device->lastFrame == Clock::time_point{}) {
        return std::nullopt;
    }
    return device->lastFrame;
}

std::string World::addSerialPort(const SerialDeviceConfig& device, SerialLineOptions line) {
    std::lock_guard lock(state->m);
    // Names come from the counter: with nextPortNumber at 1 the port is called sim1 and the
    // counter moves on to 2.
    const std::uint32_t number = state->nextPortNumber++;
    auto port = std::make_unique<SerialPortEntry>("sim" + std::to_string(number), device, line);
    SerialPortEntry& added = *port;
    state->ports.emplace(number, std::move(port));
    added.device.SetTransmit(
        [core = state.get(), &added](std::span<const std::uint8_t> bytes) { core->transmitSerial(added, bytes); });
    // The arrival is emitted only after the port is in the map, still under the mutex, so the port
    // can be found under the name carried by the change.
    state->emit({DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::SerialPort, added.name});
    return added.name;
}

bool World::removeSerialPort(const std::string& name) {
    std::lock_guard lock(state->m);
    SerialPortEntry* port = state->findPort(name);
    if (port == nullptr || !port->present) {
        return false;
    }
    state->removePort(*port);
    return true;
}

bool World::replaceSerialDevice(const std::string& name, const SerialDeviceConfig& device) {
    std::lock_guard lock(state->m);
    SerialPortEntry* port = state->findPort(name);
    if (port == nullptr || !port->present) {
        return false;
    }
    // The new model starts with its own flash, counters and mode and no transmit callback, so the
    // callback is bound again to the same entry, whose address does not change.
    port->device = SerialDeviceModel(device);
    port->device.SetTransmit(
        [core = state.get(), port](std::span<const std::uint8_t> bytes) { core->transmitSerial(*port, bytes); });
    return true;
}

bool World::setSerialFaults(const std::string& name, const SerialDeviceFaults& faults) {
    std::lock_guard lock(state->m);
    SerialPortEntry* port = state->findPort(name);
    // Unlike removal and replacement, fault and access changes also apply to a port that is no
    // longer present.
    if (port == nullptr) {
        return false;
    }
    port->device.faults() = faults;
    return true;
}

bool World::setSerialAccess(const std::string& name, SimAccess access) {
    std::lock_guard lock(state->m);
    SerialPortEntry* port = state->findPort(name);
    if (port == nullptr) {
        return false;
    }
    port->access = access;
    return true;
}

std::optional<SimSerialPortState> World::serialPort(const std::string& name) const {
    std::lock_guard lock(state->m);
    const SerialPortEntry* port = state->findPort(name);
    if (port == nullptr) {
        return std::nullopt;
    }
    SimSerialPortState out;
    out.present = port->present;
    out.open = port->connection != nullptr;
    // hostRate is 0 while no connection is open.
    out.hostRate = port->connection ? port->connection->rate : 0;
    out.mode = port->device.mode();
    out.deviceRate = port->device.listeningRate();
    out.flash = port->device.flash();
    out.counters = port->device.counters();
    return out;
}

void World::addDemoDevices(const DemoPreset& preset) {
    // Calls only public methods, each taking the mutex itself, so this method must not hold it;
    // the HID device uses the series overload and the serial port gets a paced line.
    setReenumerationDelay(preset.reenumerationDelay);
    HidApplicationConfig app;
    app.vendorId = preset.vendorId;
    app.productId = preset.productId;
    HidBootloaderConfig bootLoader;
    bootLoader.key = preset.key;
    bootLoader.addressHigh = preset.addressHigh;
    plugHidApplication(app, bootLoader, preset.nextDeviceDelay);

    SerialDeviceConfig serialDevice;
    serialDevice.appBaudRate = preset.serialAppBaudRate;
    serialDevice.key = preset.key;
    serialDevice.addressHigh = preset.addressHigh;
    SerialLineOptions line;
    line.paced = true;
    addSerialPort(serialDevice, line);
}

}  // namespace tarvik::sim
