#pragma once

#include <memory>

#include "platform/device_monitor.h"
#include "platform/hid_backend.h"
#include "platform/serial_backend.h"

namespace tarvik {

// The services the device objects and the window need from the system: the system's own (Linux or
// Windows, as built) or the simulated devices' (links/current_platform.h chooses).
class Platform {
public:
    virtual ~Platform() = default;
    virtual HidBackend& hid() = 0;
    virtual SerialBackend& serial() = 0;
    virtual std::unique_ptr<DeviceMonitor> makeDeviceMonitor() = 0;
};

}  // namespace tarvik
