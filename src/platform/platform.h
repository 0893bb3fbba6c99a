#pragma once

#include <memory>

#include "platform/device_monitor.h"
#include "platform/hid_backend.h"
#include "platform/serial_backend.h"

namespace tarvik {

// The services the device objects and the window need from the system. The system's own
// implementation (Linux or Windows, as built) is the default; TARVIK_PLATFORM=sim selects the
// simulated devices.
class Platform {
public:
    virtual ~Platform() = default;
    virtual HidBackend& hid() = 0;
    virtual SerialBackend& serial() = 0;
    virtual std::unique_ptr<DeviceMonitor> makeDeviceMonitor() = 0;
};

// The platform the process runs on, chosen once from TARVIK_PLATFORM.
Platform& currentPlatform();

// Whether that is the simulated platform.
bool onSimulatedPlatform();

}  // namespace tarvik
