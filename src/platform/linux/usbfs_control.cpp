#include "platform/linux/usbfs_control.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace tarvik {
namespace {

// HID class request SET_REPORT, host to device, addressed to an interface.
constexpr std::uint8_t kRequestTypeClassInterfaceOut = 0x21;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint16_t kOutputReportType = 2;
constexpr unsigned kControlTimeoutMs = 1000;
// The only driver taken off the interface: anything else bound there is not ours to unbind.
constexpr char kHidDriver[] = "usbhid";

int ioctlRetrying(int fd, unsigned long request, void* argument) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Gives the interface back to its driver on every way out once a disconnect has been tried: a
// claim that fails may fail after the driver was taken off, and the driver core binds no driver
// to an interface that usbfs still holds. Where a driver is bound, the connect changes nothing.
class GiveBack {
public:
    GiveBack(int fd, unsigned interface) : fd_(fd), interface_(interface) {}
    ~GiveBack() {
        const int saved = errno;
        unsigned interface = interface_;
        ioctlRetrying(fd_, USBDEVFS_RELEASEINTERFACE, &interface);
        usbdevfs_ioctl connect{};
        connect.ifno = static_cast<int>(interface_);
        connect.ioctl_code = USBDEVFS_CONNECT;
        ioctlRetrying(fd_, USBDEVFS_IOCTL, &connect);
        errno = saved;
    }
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;

private:
    int fd_;
    unsigned interface_;
};

}  // namespace

UsbfsResult sendOutputReportOnEndpointZero(const UsbControlRoute& route, std::span<const std::uint8_t> report,
                                           bool numbered) {
    using Outcome = UsbfsResult::Outcome;
    if (report.empty() || report.size() > 0xFFFF) {
        return {Outcome::NotClaimed, EINVAL};
    }
    UniqueFd fd(::open(route.usbfsNode.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        return {Outcome::NotClaimed, errno};
    }
    // Device numbers are reused; the node must still be the device the interface belongs to.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != route.usbfsDevnum) {
        return {Outcome::NotClaimed, ENODEV};
    }

    usbdevfs_disconnect_claim claim{};
    claim.interface = route.interfaceNumber;
    claim.flags = USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER;
    static_assert(sizeof kHidDriver <= sizeof claim.driver);
    std::memcpy(claim.driver, kHidDriver, sizeof kHidDriver);
    const GiveBack giveBack(fd.get(), route.interfaceNumber);
    if (ioctlRetrying(fd.get(), USBDEVFS_DISCONNECT_CLAIM, &claim) != 0) {
        return {Outcome::NotClaimed, errno};
    }
    // The data stage holds the report id only when the device numbers its reports.
    std::vector<std::uint8_t> data(numbered ? report.begin() : report.begin() + 1, report.end());
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = kRequestTypeClassInterfaceOut;
    transfer.bRequest = kSetReport;
    transfer.wValue = static_cast<std::uint16_t>((kOutputReportType << 8) | report[0]);
    transfer.wIndex = route.interfaceNumber;
    transfer.wLength = static_cast<std::uint16_t>(data.size());
    transfer.timeout = kControlTimeoutMs;
    transfer.data = data.data();
    const bool sent = ioctlRetrying(fd.get(), USBDEVFS_CONTROL, &transfer) >= 0;
    return sent ? UsbfsResult{Outcome::Sent, 0} : UsbfsResult{Outcome::Failed, errno};
}

}  // namespace tarvik
