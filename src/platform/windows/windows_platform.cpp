#include "platform/windows/windows_platform.h"

#include "platform/windows/com_backend.h"
#include "platform/windows/win32_api.h"
#include "platform/windows/win_device_monitor.h"
#include "platform/windows/win_hid_backend.h"

namespace tarvik {
namespace {

class WindowsPlatform final : public Platform {
public:
    HidBackend& hid() override { return hid_; }
    SerialBackend& serial() override { return serial_; }
    std::unique_ptr<DeviceMonitor> makeDeviceMonitor() override {
        return std::make_unique<WinDeviceMonitor>(win32::systemApi());
    }

private:
    // Both keep no state between calls: each call enumerates and opens afresh.
    WinHidBackend hid_{win32::systemApi()};
    ComBackend serial_{win32::systemApi()};
};

}  // namespace

Platform& windowsPlatform() {
    static WindowsPlatform platform;
    return platform;
}

}  // namespace tarvik
