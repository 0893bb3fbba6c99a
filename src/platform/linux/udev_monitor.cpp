#include "platform/linux/udev_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/linux/udev_hidraw.h"

namespace tarvik {
namespace {

// With a udev daemon its events come after the rules ran (permissions set, properties known);
// without one (a minimal VM, a container) the kernel's own events are all there is.
const char* eventSource() {
    return ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
}

bool isSerialPort(udev_device* tty) {
    udev_device* parent = udev_device_get_parent(tty);
    return parent != nullptr && udev_device_get_driver(parent) != nullptr;
}

std::string_view text(const char* value) {
    return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

UdevDeviceMonitor::~UdevDeviceMonitor() {
    Stop();
}

bool UdevDeviceMonitor::Start(Callback callback) {
    if (thread_.joinable() || !callback) {
        return false;
    }
    context_.reset(udev_new());
    if (!context_) {
        return false;
    }
    monitor_.reset(udev_monitor_new_from_netlink(context_.get(), eventSource()));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!monitor_ || !wake_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "hidraw", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_.get()) < 0) {
        monitor_.reset();
        context_.reset();
        wake_.reset();
        return false;
    }

    callback_ = std::move(callback);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void UdevDeviceMonitor::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    callback_ = nullptr;
    monitor_.reset();
    context_.reset();
    wake_.reset();
}

void UdevDeviceMonitor::RememberPresent() {
    hidPaths_.clear();
    serialPorts_.clear();
    for (const char* subsystem : {"hidraw", "tty"}) {
        UdevEnumeratePtr enumerate(udev_enumerate_new(context_.get()));
        if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), subsystem) < 0 ||
            udev_enumerate_scan_devices(enumerate.get()) < 0) {
            continue;
        }
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
            UdevDevicePtr device(udev_device_new_from_syspath(context_.get(), udev_list_entry_get_name(entry)));
            if (device) {
                Remember(device.get());
            }
        }
    }
}

void UdevDeviceMonitor::Run() {
    // The present devices are noted here rather than in Start: reading the device database costs
    // thousands of sysfs reads (every terminal the kernel has), which would hold up the window at
    // start-up. Listening was enabled in Start, so an event that comes meanwhile waits in the socket
    // and is handled after the present devices are known.
    RememberPresent();
    const int monitorFd = udev_monitor_get_fd(monitor_.get());
    while (true) {
        std::array<pollfd, 2> fds = {pollfd{monitorFd, POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            // NULL for a message that failed the filter or came from an unexpected sender.
            UdevDevicePtr device(udev_monitor_receive_device(monitor_.get()));
            if (device) {
                Handle(device.get());
            }
        } else if (fds[0].revents != 0) {
            return;  // the netlink socket failed; no further events can come
        }
    }
}

void UdevDeviceMonitor::Remember(udev_device* device) {
    const std::string_view subsystem = text(udev_device_get_subsystem(device));
    const std::string syspath(text(udev_device_get_syspath(device)));
    if (subsystem == "hidraw") {
        std::vector<std::string> paths;
        for (HidrawCollection& collection : hidrawCollections(device)) {
            paths.push_back(std::move(collection.info.path));
        }
        if (!paths.empty()) {
            hidPaths_[syspath] = std::move(paths);
        }
    } else if (subsystem == "tty" && isSerialPort(device)) {
        serialPorts_.insert(syspath);
    }
}

void UdevDeviceMonitor::Handle(udev_device* device) {
    const std::string_view action = text(udev_device_get_action(device));
    const std::string_view subsystem = text(udev_device_get_subsystem(device));
    const std::string syspath(text(udev_device_get_syspath(device)));
    const std::string sysname(text(udev_device_get_sysname(device)));
    if (action == "add") {
        Remember(device);
        if (subsystem == "hidraw") {
            const auto found = hidPaths_.find(syspath);
            if (found != hidPaths_.end()) {
                for (const std::string& path : found->second) {
                    callback_(DeviceChange{DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, path});
                }
            }
        } else if (subsystem == "tty" && serialPorts_.count(syspath) != 0) {
            callback_(DeviceChange{DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::SerialPort, sysname});
        }
    } else if (action == "remove") {
        if (subsystem == "hidraw") {
            const auto found = hidPaths_.find(syspath);
            if (found != hidPaths_.end()) {
                const std::vector<std::string> paths = std::move(found->second);
                hidPaths_.erase(found);
                for (const std::string& path : paths) {
                    callback_(DeviceChange{DeviceChange::Kind::Removal, DeviceChange::DeviceClass::HidInterface, path});
                }
            }
        } else if (subsystem == "tty" && serialPorts_.erase(syspath) != 0) {
            callback_(DeviceChange{DeviceChange::Kind::Removal, DeviceChange::DeviceClass::SerialPort, sysname});
        }
    }
}

}  // namespace tarvik
