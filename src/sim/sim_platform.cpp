/*
 * Assembles the simulated platform: one World whose shared core backs the HID and serial backends
 * built in the constructor and every device monitor made later. The process-wide instance is a
 * function-local static, and the platform check reads the environment once.
 */
#include "sim/sim_platform.h"

#include <cstdlib>
#include <string_view>

#include "sim/sim_device_monitor.h"
#include "sim/sim_hid_backend.h"
#include "sim/sim_serial_backend.h"
#include "sim/world_core.h"

namespace tarvik::sim {

// Both backends read simulated.state here, which relies on simulated being declared before them in
// the class.
SimPlatform::SimPlatform()
    : hidBackend(makeSimHidBackend(simulated.state)), serialBackend(makeSimSerialBackend(simulated.state)) {}

SimPlatform::~SimPlatform() = default;

HidBackend& SimPlatform::hid() {
    return *hidBackend;
}

SerialBackend& SimPlatform::serial() {
    return *serialBackend;
}

std::unique_ptr<DeviceMonitor> SimPlatform::makeDeviceMonitor() {
    return makeSimDeviceMonitor(simulated.state);
}

SimPlatform& simPlatform() {
    static SimPlatform platform;
    return platform;
}

bool onSimulatedPlatform() {
    static const bool simulated = [] {
        const char* name = std::getenv("TARVIK_PLATFORM");
        return name != nullptr && std::string_view(name) == "sim";
    }();
    return simulated;
}

}  // namespace tarvik::sim
