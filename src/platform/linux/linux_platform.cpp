#include "platform/linux/linux_platform.h"

#include "platform/linux/hidraw_backend.h"
#include "platform/linux/tty_backend.h"
#include "platform/linux/udev_monitor.h"

namespace tarvik {
namespace {

class LinuxPlatform final : public Platform {
public:
    HidBackend& hid() override { return hid_; }
    SerialBackend& serial() override { return serial_; }
    std::unique_ptr<DeviceMonitor> makeDeviceMonitor() override { return std::make_unique<UdevDeviceMonitor>(); }

private:
    // Both keep no state between calls: each call opens its own device database context.
    HidrawBackend hid_;
    TtyBackend serial_;
};

}  // namespace

Platform& linuxPlatform() {
    static LinuxPlatform platform;
    return platform;
}

}  // namespace tarvik
