#pragma once

#include <memory>

#include "platform/platform.h"
#include "sim/world.h"

namespace tarvik::sim {

// The platform whose HID interfaces, serial ports and device changes are those of a World.
class SimPlatform : public Platform {
public:
    SimPlatform();
    ~SimPlatform() override;

    HidBackend& hid() override;
    SerialBackend& serial() override;
    std::unique_ptr<DeviceMonitor> makeDeviceMonitor() override;

    World& world() { return simulated; }

private:
    World simulated;
    std::unique_ptr<HidBackend> hidBackend;
    std::unique_ptr<SerialBackend> serialBackend;
};

// The process's simulated platform, created empty on first use.
SimPlatform& simPlatform();

// Whether the process runs on the simulated platform (TARVIK_PLATFORM=sim), read once: the
// platform choice picks simPlatform() then, and the demo plugs in its devices only then.
bool onSimulatedPlatform();

}  // namespace tarvik::sim
