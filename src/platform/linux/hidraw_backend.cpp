#include "platform/linux/hidraw_backend.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/linux/hid_report_descriptor.h"
#include "platform/linux/hidraw_path.h"
#include "platform/linux/usb_location.h"
#include "platform/linux/udev_hidraw.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/usbfs_control.h"

namespace tarvik {
namespace {

HidOpenError openErrorFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return HidOpenError::PermissionDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return HidOpenError::NotFound;
    case EBUSY:
        return HidOpenError::Busy;
    default:
        return HidOpenError::Other;
    }
}

// The user learns that the restart report takes the interrupt endpoint, which a device may not
// read it from, on the process's standard error (tarvik-flash's, and the window's log): the window
// has no text of its own for it.
void noteInterruptFallback(const std::string& usbfsNode, int error) {
    std::fprintf(stderr,
                 "%s: note: cannot use %s (%s), so the restart report goes over the interrupt OUT endpoint "
                 "instead of the control channel; a device that reads it only from the control channel will not "
                 "restart (see \"Device access on Linux\" in the README)\n",
                 program_invocation_short_name, usbfsNode.c_str(), std::strerror(error));
}

void noteControlRefused(const std::string& usbfsNode, int error, bool retried) {
    std::fprintf(stderr,
                 "%s: note: the device at %s refused the restart report on the control channel (%s); %s\n",
                 program_invocation_short_name, usbfsNode.c_str(), std::strerror(error),
                 retried ? "sent it once more through the HID driver, over the interrupt OUT endpoint"
                         : "the HID driver's node did not come back, so it was not sent again");
}

std::string deviceNumberText(dev_t number) {
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// Where the device of the hidraw node `name` ("hidraw3") sits.
void fillUsbPlace(DeviceIdentity& identity, std::string_view name) {
    UsbPlace place = usbPlaceOf("/sys", "hidraw", name);
    identity.location = std::move(place.location);
    identity.serialNumber = std::move(place.serialNumber);
    identity.busAddress = std::move(place.busAddress);
}

bool setOutputReport(int fd, std::vector<std::uint8_t>& report) {
    while (true) {
        const int result = ::ioctl(fd, HIDIOCSOUTPUT(report.size()), report.data());
        if (result < 0 && errno == EINTR) {
            continue;
        }
        return result >= 0;
    }
}

// The part of a collection's path after its node ("vid_5566&pid_0009&mi_00&col02").
std::string_view collectionPart(std::string_view path) {
    const std::size_t hash = path.find('#');
    return hash == std::string_view::npos ? std::string_view() : path.substr(hash);
}

// The collection's node once usbhid has the interface again: a new node, perhaps under another
// number, of the same interface of the same USB device. The driver core makes it before the bind
// returns; its access rights come from udev a moment later.
UniqueFd reopenAfterRebind(const HidrawCollection& collection) {
    constexpr auto kPatience = std::chrono::seconds(1);
    constexpr auto kPoll = std::chrono::milliseconds(20);
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (true) {
        UdevPtr context(udev_new());
        for (const HidrawCollection& again : context ? enumerateHidrawCollections(context.get())
                                                     : std::vector<HidrawCollection>{}) {
            if (!again.usbRoute || again.usbRoute->usbfsDevnum != collection.usbRoute->usbfsDevnum ||
                again.usbRoute->interfaceNumber != collection.usbRoute->interfaceNumber ||
                collectionPart(again.info.path) != collectionPart(collection.info.path)) {
                continue;
            }
            UniqueFd fd(::open(again.devnode.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            struct stat info {};
            if (fd && ::fstat(fd.get(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == again.devnum) {
                return fd;
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            return UniqueFd();
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// A hidraw node hands out the reports of every collection of its interface; this connection passes
// on only those of its own collection, report id first.
class HidrawConnection final : public HidConnection {
public:
    HidrawConnection(UniqueFd fd, UniqueFd wake, const HidrawCollection& collection)
        : fd_(std::move(fd)), wake_(std::move(wake)), numbered_(collection.numbered), collection_(collection) {
        for (std::uint8_t id : collection.inputReportIds) {
            acceptedIds_[id] = true;
        }
    }

    int Read(std::span<std::uint8_t> report) override {
        // Unnumbered reports arrive without an id; byte 0 is kept free for the 0 the runs expect.
        const std::size_t offset = numbered_ ? 0 : 1;
        readBuffer_[0] = 0;
        while (true) {
            std::array<pollfd, 2> fds = {pollfd{fd_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            if (shutdown_.load(std::memory_order_acquire) || fds[1].revents != 0) {
                return -1;
            }
            // The kernel reports an unplugged node as hung up (or in error) from then on.
            if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                return -1;
            }
            const ssize_t n = ::read(fd_.get(), readBuffer_.data() + offset, readBuffer_.size() - offset);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return -1;  // ENODEV, EIO: the device is gone
            }
            if (n == 0) {
                return 0;
            }
            const std::size_t size = static_cast<std::size_t>(n) + offset;
            if (!acceptedIds_[readBuffer_[0]]) {
                continue;  // a report of another collection of this interface
            }
            const std::size_t stored = std::min(size, report.size());
            std::memcpy(report.data(), readBuffer_.data(), stored);
            return static_cast<int>(stored);
        }
    }

    bool Write(std::span<const std::uint8_t> report) override {
        if (shutdown_.load(std::memory_order_acquire) || report.size() < 2) {
            return false;
        }
        // hidraw wants the report id first in every case and drops a 0 id itself before it sends
        // an unnumbered report; the write returns once the transfer is done.
        while (true) {
            const ssize_t n = ::write(fd_.get(), report.data(), report.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n == static_cast<ssize_t>(report.size());
        }
    }

    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        // The ioctl encodes the length in 14 bits.
        if (shutdown_.load(std::memory_order_acquire) || report.size() < 2 || report.size() > 0x3FFF) {
            return false;
        }
        // HIDIOCSOUTPUT asks the HID driver for a SET_REPORT of an output report, but usbhid sends
        // it on the interrupt OUT endpoint when the interface has one, and only otherwise as a
        // control transfer on endpoint 0. Devices read this report (the restart into the boot
        // loader) from their SET_REPORT handler, so with an OUT endpoint the request is made
        // through usbfs instead.
        controlBuffer_.assign(report.begin(), report.end());
        if (collection_.usbRoute && collection_.usbRoute->interruptOut) {
            const UsbfsResult sent = sendOutputReportOnEndpointZero(*collection_.usbRoute, report, numbered_);
            switch (sent.outcome) {
            case UsbfsResult::Outcome::Sent:
                return true;
            case UsbfsResult::Outcome::NotClaimed:
                noteInterruptFallback(collection_.usbRoute->usbfsNode, sent.error);
                break;
            case UsbfsResult::Outcome::Failed: {
                // This connection's node went with the driver; the driver's own road is tried once,
                // through the node it made anew.
                const UniqueFd again = reopenAfterRebind(collection_);
                noteControlRefused(collection_.usbRoute->usbfsNode, sent.error, static_cast<bool>(again));
                return again && setOutputReport(again.get(), controlBuffer_);
            }
            }
        }
        return setOutputReport(fd_.get(), controlBuffer_);
    }

    DeviceIdentity Identify() const override {
        DeviceIdentity identity;
        struct stat info {};
        if (::fstat(fd_.get(), &info) != 0 || !S_ISCHR(info.st_mode)) {
            return identity;
        }
        identity.deviceNumber = deviceNumberText(info.st_rdev);
        // sysfs names the class device that holds this number now; once the device has left, none
        // or another one, whose bus address then differs.
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink("/sys/dev/char/" + identity.deviceNumber, error);
        if (error) {
            return identity;
        }
        const std::string name = target.filename().string();
        identity.node = "/dev/" + name;
        fillUsbPlace(identity, name);
        return identity;
    }

    void Shutdown() override {
        shutdown_.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        // An eventfd counter only overflows after 2^64 - 2 writes; a failed write leaves the flag.
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

private:
    UniqueFd fd_;
    UniqueFd wake_;
    bool numbered_ = false;
    HidrawCollection collection_;
    std::array<bool, 256> acceptedIds_{};
    std::atomic<bool> shutdown_{false};
    // Large enough for any report the kernel delivers, so none is cut short.
    std::array<std::uint8_t, kMaxReportBytes + 1> readBuffer_{};
    std::vector<std::uint8_t> controlBuffer_;
};

// True when `fd` still refers to the node the collection was found on: hidraw minor numbers are
// reused, and a node can be replaced between the lookup and the open.
bool sameNode(int fd, const HidrawCollection& collection) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == collection.devnum;
}

}  // namespace

std::vector<HidInterfaceInfo> HidrawBackend::Enumerate() {
    std::vector<HidInterfaceInfo> out;
    UdevPtr context(udev_new());
    if (!context) {
        return out;
    }
    for (HidrawCollection& collection : enumerateHidrawCollections(context.get())) {
        out.push_back(std::move(collection.info));
    }
    return out;
}

std::optional<HidInterfaceInfo> HidrawBackend::Query(const std::string& path) {
    UdevPtr context(udev_new());
    if (!context) {
        return std::nullopt;
    }
    auto collection = resolveHidPath(context.get(), path);
    if (!collection) {
        return std::nullopt;
    }
    // O_PATH is the open with no access rights: it succeeds for a present node whatever its
    // permissions, as the query-only open does on Windows.
    UniqueFd fd(::open(collection->devnode.c_str(), O_PATH | O_CLOEXEC));
    if (!fd || !sameNode(fd.get(), *collection)) {
        return std::nullopt;
    }
    return std::move(collection->info);
}

HidOpenResult HidrawBackend::Open(const std::string& path, bool forRead, bool forWrite) {
    HidOpenResult result;
    if (!forRead && !forWrite) {
        result.error = HidOpenError::Other;
        return result;
    }
    UdevPtr context(udev_new());
    if (!context) {
        result.error = HidOpenError::Other;
        return result;
    }
    const auto collection = resolveHidPath(context.get(), path);
    if (!collection) {
        result.error = HidOpenError::NotFound;
        return result;
    }
    const int access = forRead && forWrite ? O_RDWR : forRead ? O_RDONLY : O_WRONLY;
    UniqueFd fd(::open(collection->devnode.c_str(), access | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        result.error = openErrorFromErrno(errno);
        return result;
    }
    if (!sameNode(fd.get(), *collection)) {
        result.error = HidOpenError::NotFound;
        return result;
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        result.error = HidOpenError::Other;
        return result;
    }
    result.connection = std::make_unique<HidrawConnection>(std::move(fd), std::move(wake), *collection);
    return result;
}

DeviceIdentity HidrawBackend::Identify(const std::string& path) {
    DeviceIdentity identity;
    identity.node = std::string(hidPathNode(path));
    const std::string_view prefix = "/dev/";
    if (identity.node.starts_with(prefix)) {
        fillUsbPlace(identity, std::string_view(identity.node).substr(prefix.size()));
    }
    struct stat info {};
    if (::stat(identity.node.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        identity.deviceNumber = deviceNumberText(info.st_rdev);
    }
    return identity;
}

}  // namespace tarvik
