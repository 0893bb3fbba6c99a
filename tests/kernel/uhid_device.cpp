/*
 * Drives a virtual HID device through /dev/uhid. Create checks the descriptor, opens uhid and an
 * eventfd, writes UHID_CREATE2 and starts a thread running EventLoop. That thread reads kernel
 * events, counts opens and closes under mutex_ and wakes waiters on changed_, passes output
 * reports to the handler, and refuses get and set report requests with EIO. Destroy writes
 * UHID_DESTROY once and signals the eventfd so the loop returns; the destructor then joins the
 * thread and closes both descriptors. WaitForHidraw finds the matching hidraw node by searching
 * sysfs uevent files for the device's uniq.
 */
#include "uhid_device.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvik::kerneltest {

namespace {

// uhid takes whole events, so a short write counts as failure. Only EINTR is retried.
bool writeEvent(int fd, const uhid_event& event) {
    for (;;) {
        const ssize_t n = ::write(fd, &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event)) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

void copyText(std::uint8_t* out, std::size_t capacity, const std::string& text) {
    // capacity must be at least 1. Longer text is cut to leave room for the terminating zero: with
    // capacity 128, a 200-character name copies 127 bytes.
    const std::size_t n = std::min(capacity - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

}  // namespace

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // When the file cannot be opened nothing is streamed, so the result is empty.
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<UhidDevice> UhidDevice::Create(const Identity& identity, OutputHandler onOutput,
                                               std::string& error) {
    // rd_data holds HID_MAX_DESCRIPTOR_SIZE bytes. This check keeps the memcpy below in bounds and
    // lets the size fit rd_size.
    if (identity.descriptor.empty() || identity.descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
        error = "report descriptor of " + std::to_string(identity.descriptor.size()) + " bytes";
        return nullptr;
    }
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open /dev/uhid: ") + std::strerror(errno);
        return nullptr;
    }
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }

    uhid_event event{};
    event.type = UHID_CREATE2;
    auto& create = event.u.create2;
    copyText(create.name, sizeof create.name, identity.name);
    // phys is the fixed prefix followed by uniq. name and uniq are copied as given.
    copyText(create.phys, sizeof create.phys, "tarvik-kernel-test/" + identity.uniq);
    copyText(create.uniq, sizeof create.uniq, identity.uniq);
    create.rd_size = static_cast<std::uint16_t>(identity.descriptor.size());
    create.bus = BUS_USB;
    create.vendor = identity.vendorId;
    create.product = identity.productId;
    create.version = 0x0100;
    std::memcpy(create.rd_data, identity.descriptor.data(), identity.descriptor.size());
    if (!writeEvent(fd, event)) {
        error = std::string("UHID_CREATE2 refused: ") + std::strerror(errno);
        ::close(stopFd);
        ::close(fd);
        return nullptr;
    }

    // The lambda keeps a raw pointer. It stays valid because the destructor joins the thread
    // before any member is destroyed.
    std::unique_ptr<UhidDevice> device(new UhidDevice(identity, std::move(onOutput), fd, stopFd));
    device->thread_ = std::thread([raw = device.get()] { raw->EventLoop(); });
    // A USB device paces the host: hidraw's write returns only once the interrupt transfer is done.
    // uhid queues output reports instead and drops them when 32 are waiting, which a host that
    // streams reports reaches within a few writes on a single guest CPU. Real-time priority lets
    // the event thread take each report as soon as it is queued, as the device would.
    const sched_param priority{sched_get_priority_min(SCHED_FIFO)};
    // The thread runs even when the priority is refused; realtime() reports the outcome.
    device->realtime_ = ::pthread_setschedparam(device->thread_.native_handle(), SCHED_FIFO, &priority) == 0;
    return device;
}

UhidDevice::UhidDevice(Identity identity, OutputHandler onOutput, int uhidFd, int stopFd)
    : identity_(std::move(identity)), onOutput_(std::move(onOutput)), uhidFd_(uhidFd), stopFd_(stopFd) {}

UhidDevice::~UhidDevice() {
    Destroy();
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(stopFd_);
    ::close(uhidFd_);
}

bool UhidDevice::SendInput(std::span<const std::uint8_t> report) {
    if (report.empty() || report.size() > UHID_DATA_MAX) {
        return false;
    }
    uhid_event event{};
    event.type = UHID_INPUT2;
    event.u.input2.size = static_cast<std::uint16_t>(report.size());
    std::memcpy(event.u.input2.data, report.data(), report.size());
    return writeEvent(uhidFd_, event);
}

// destroyed_ is checked and set under the lock, so only the first call writes UHID_DESTROY. The
// output handler runs without mutex_ held, which lets it call this without deadlock.
void UhidDevice::Destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) {
            return;
        }
        destroyed_ = true;
        uhid_event event{};
        event.type = UHID_DESTROY;
        (void)writeEvent(uhidFd_, event);
    }
    // An eventfd write must be an 8-byte counter value. Any non-zero value makes stopFd_ readable
    // and ends the poll in EventLoop.
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
}

void UhidDevice::EventLoop() {
    uhid_event event{};
    for (;;) {
        // The pollfd array is rebuilt each pass because poll overwrites revents.
        pollfd fds[2] = {{uhidFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The stop signal is checked before the uhid descriptor, so events still queued after
        // Destroy are dropped.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;
        }
        const ssize_t n = ::read(uhidFd_, &event, sizeof event);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return;
        }
        // A read too short to hold even the type field carries nothing to dispatch.
        if (n < static_cast<ssize_t>(sizeof event.type)) {
            continue;
        }
        switch (event.type) {
            case UHID_OPEN:
            case UHID_CLOSE: {
                std::lock_guard lock(mutex_);
                // The counters only grow. WaitUntilClosed compares them rather than tracking a
                // single open flag.
                ++(event.type == UHID_OPEN ? openEvents_ : closeEvents_);
                changed_.notify_all();
                break;
            }
            case UHID_OUTPUT: {
                const auto& output = event.u.output;
                // The size is clamped to the data buffer before the span is built.
                const std::size_t size = std::min<std::size_t>(output.size, UHID_DATA_MAX);
                if (onOutput_) {
                    onOutput_(std::span<const std::uint8_t>(output.data, size));
                }
                break;
            }
            case UHID_GET_REPORT: {
                // The device has no feature or input reports to hand out on request.
                uhid_event reply{};
                reply.type = UHID_GET_REPORT_REPLY;
                // The reply echoes the request id so the kernel can match it to the waiting
                // request.
                reply.u.get_report_reply.id = event.u.get_report.id;
                reply.u.get_report_reply.err = EIO;
                (void)writeEvent(uhidFd_, reply);
                break;
            }
            // Set report requests are refused the same way as get report requests.
            case UHID_SET_REPORT: {
                uhid_event reply{};
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = event.u.set_report.id;
                reply.u.set_report_reply.err = EIO;
                (void)writeEvent(uhidFd_, reply);
                break;
            }
            default:
                break;
        }
    }
}

std::optional<std::string> UhidDevice::WaitForHidraw(std::chrono::milliseconds deadline) const {
    namespace fs = std::filesystem;
    // The trailing newline keeps a uniq of "dev1" from matching a uevent line for "dev10".
    const std::string wanted = "HID_UNIQ=" + identity_.uniq + "\n";
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", ec)) {
            const std::string uevent = ReadTextFile(entry.path().string() + "/device/uevent");
            if (uevent.find(wanted) != std::string::npos) {
                const std::string node = "/dev/" + entry.path().filename().string();
                // The sysfs entry can appear before its /dev node does, so the loop keeps polling
                // until the node exists.
                if (::access(node.c_str(), F_OK) == 0) {
                    return node;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        // Polling every 2 ms, the search ends after the first scan that finishes past the
        // deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int UhidDevice::openEvents() const {
    std::lock_guard lock(mutex_);
    return openEvents_;
}

int UhidDevice::closeEvents() const {
    std::lock_guard lock(mutex_);
    return closeEvents_;
}

bool UhidDevice::WaitUntilClosed(std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    // Returns true once every open is matched by a close. With 2 opens and 1 close it waits; with
    // no events at all, 0 >= 0 returns true at once.
    return changed_.wait_for(lock, deadline, [this] { return closeEvents_ >= openEvents_; });
}

}  // namespace tarvik::kerneltest
