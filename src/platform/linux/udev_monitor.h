#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_monitor.h"
#include "platform/linux/udev_ptr.h"
#include "platform/linux/unique_fd.h"

namespace tarvik {

// Arrivals and removals of hidraw nodes (one change per top-level collection path) and of
// driver-backed serial ports, from the device database's netlink events. Stop and the destructor
// must not be called from inside the callback.
class UdevDeviceMonitor final : public DeviceMonitor {
public:
    UdevDeviceMonitor() = default;
    ~UdevDeviceMonitor() override;
    UdevDeviceMonitor(const UdevDeviceMonitor&) = delete;
    UdevDeviceMonitor& operator=(const UdevDeviceMonitor&) = delete;

    bool Start(Callback callback) override;
    void Stop() override;

private:
    void Run();
    void RememberPresent();
    void Handle(udev_device* device);
    void Remember(udev_device* device);

    UdevPtr context_;
    UdevMonitorPtr monitor_;
    UniqueFd wake_;
    Callback callback_;
    std::thread thread_;
    // Removal events carry no descriptor any more: the paths are those seen at arrival or when the
    // thread started. Touched by the thread only.
    std::map<std::string, std::vector<std::string>> hidPaths_;  // by syspath
    std::set<std::string> serialPorts_;                          // by syspath, the port name its sysname
};

}  // namespace tarvik
