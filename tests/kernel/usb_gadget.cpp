/*
 * Creates a USB device through configfs and FunctionFS on the dummy_udc controller, so the host
 * side of the same kernel enumerates it. Create installs a SIGUSR1 handler, then Build writes the
 * ids and strings, links an ffs function into config c.1, mounts functionfs, writes descriptors to
 * ep0, opens the data endpoints, starts Ep0Loop and binds to the controller. Ep0Loop tracks
 * configured_ and answers control requests through onSetup_ while holding setupMutex_; reader
 * threads from ReadEndpoint take that mutex before delivering data. Unplug unbinds; the destructor
 * waits for the host to drop the device, stops the threads and removes everything Build made.
 */
#include "usb_gadget.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarvik::kerneltest {
namespace {

constexpr const char* kGadgetRoot = "/sys/kernel/config/usb_gadget/";
constexpr const char* kController = "dummy_udc.0";

// Writes the low 16 bits least significant byte first; putLe32 builds on it by writing the low
// half, then the high half.
void putLe16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    putLe16(out, value & 0xFFFF);
    putLe16(out, value >> 16);
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    // The flush pushes the text to the attribute now, so a rejected write shows in the stream
    // state that is returned.
    return static_cast<bool>(file);
}

std::string hex(std::uint16_t value) {
    char text[8];
    // A 16-bit value always fits in "0x" plus four digits and the terminator. For example, 0x1209
    // becomes "0x1209".
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (true) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A partial write is reported as failure; only EINTR is retried.
        return n == static_cast<ssize_t>(bytes.size());
    }
}

// A blocked endpoint read ends only on a signal; the handler itself does nothing.
void installWakeSignal() {
    // The static initializer runs the installation once per process, even when several gadgets are
    // created.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the read returns EINTR
        return sigaction(SIGUSR1, &action, nullptr) == 0;
    }();
    (void)installed;
}

// True while the host still lists a device whose serial number is `serial`.
bool hostHasDevice(const std::string& serial) {
    std::error_code error;
    // The error_code overload yields no entries instead of throwing when the directory is missing.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
        std::ifstream file(entry.path() / "serial");
        std::string text;
        if (std::getline(file, text) && text == serial) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::uint8_t> HidClassDescriptor(std::uint16_t reportLength) {
    // HID class descriptor: length 9, type 0x21, bcdHID 1.11, country 0 and one report descriptor
    // (type 0x22), followed by its length. A length of 34 appends 0x22, 0x00.
    std::vector<std::uint8_t> out = {9, 0x21, 0x11, 0x01, 0x00, 1, 0x22};
    putLe16(out, reportLength);
    return out;
}

std::vector<std::uint8_t> InterfaceDescriptor(std::uint8_t number, std::uint8_t endpoints, std::uint8_t cls,
                                              std::uint8_t subclass, std::uint8_t protocol) {
    // Alternate setting 0 and no string index.
    return {9, USB_DT_INTERFACE, number, 0, endpoints, cls, subclass, protocol, 0};
}

std::vector<std::uint8_t> EndpointDescriptor(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket,
                                             std::uint8_t interval) {
    // address carries the direction bit; for example, 0x81 is IN endpoint 1.
    std::vector<std::uint8_t> out = {7, USB_DT_ENDPOINT, address, attributes};
    putLe16(out, maxPacket);
    out.push_back(interval);
    return out;
}

std::unique_ptr<UsbGadget> UsbGadget::Create(const Identity& identity, SetupHandler onSetup, std::string& error) {
    installWakeSignal();
    // If Build fails, the unique_ptr runs ~UsbGadget on the partly built gadget, which stops any
    // started thread and removes what was made.
    std::unique_ptr<UsbGadget> gadget(new UsbGadget(identity));
    if (!gadget->Build(std::move(onSetup), error)) {
        return nullptr;
    }
    return gadget;
}

bool UsbGadget::Build(SetupHandler onSetup, std::string& error) {
    onSetup_ = std::move(onSetup);
    auto fail = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        return false;
    };
    // The gadget's configfs directory, its serial number and the functionfs instance all use
    // identity_.name.
    gadgetDir_ = kGadgetRoot + identity_.name;
    const std::string function = gadgetDir_ + "/functions/ffs." + identity_.name;
    if (::mkdir(gadgetDir_.c_str(), 0755) != 0) {
        return fail("mkdir " + gadgetDir_);
    }
    // Order matters: the strings directory must exist before its attributes, and both the config
    // and the function must exist before the symlink that adds the function to the config.
    if (!writeFile(gadgetDir_ + "/idVendor", hex(identity_.vendorId)) ||
        !writeFile(gadgetDir_ + "/idProduct", hex(identity_.productId)) ||
        !writeFile(gadgetDir_ + "/bcdUSB", "0x0200") || ::mkdir((gadgetDir_ + "/strings/0x409").c_str(), 0755) != 0 ||
        !writeFile(gadgetDir_ + "/strings/0x409/manufacturer", identity_.manufacturer) ||
        !writeFile(gadgetDir_ + "/strings/0x409/product", identity_.product) ||
        !writeFile(gadgetDir_ + "/strings/0x409/serialnumber", identity_.name) ||
        ::mkdir((gadgetDir_ + "/configs/c.1").c_str(), 0755) != 0 || ::mkdir(function.c_str(), 0755) != 0 ||
        ::symlink(function.c_str(), (gadgetDir_ + "/configs/c.1/ffs." + identity_.name).c_str()) != 0) {
        return fail("configfs gadget " + identity_.name);
    }
    // functionfs is mounted with the instance name after "ffs." as its source, which ties the
    // mount to that function.
    mountDir_ = "/dev/ffs-" + identity_.name;
    ::mkdir(mountDir_.c_str(), 0755);
    if (::mount(identity_.name.c_str(), mountDir_.c_str(), "functionfs", 0, nullptr) != 0) {
        return fail("mount functionfs " + identity_.name);
    }
    mounted_ = true;
    // Non-blocking: a read of ep0 that waits holds a lock that unplugging takes too.
    ep0_ = ::open((mountDir_ + "/ep0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (ep0_ < 0) {
        return fail("open ep0");
    }
    std::vector<std::uint8_t> descriptors;
    // The FunctionFS v2 header is the magic, the total length, the flags and then the full-speed
    // descriptor count, followed by the descriptors.
    putLe32(descriptors, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    putLe32(descriptors, 0);  // length, below
    putLe32(descriptors, FUNCTIONFS_HAS_FS_DESC);
    // The full-speed descriptor count: the interface, its class descriptors and its endpoints.
    std::uint32_t count = 0;
    // The loop walks the descriptors by their bLength bytes, and a zero length stops it. For
    // example, an interface (9), a HID descriptor (9) and two endpoints (7 each) give 32 bytes and
    // a count of 4.
    for (std::size_t at = 0; at < identity_.descriptors.size() && identity_.descriptors[at] != 0;
         at += identity_.descriptors[at]) {
        ++count;
    }
    putLe32(descriptors, count);
    descriptors.insert(descriptors.end(), identity_.descriptors.begin(), identity_.descriptors.end());
    const auto length = static_cast<std::uint32_t>(descriptors.size());
    // The total length is only known now, so it is patched into the placeholder at offset 4.
    std::memcpy(descriptors.data() + 4, &length, 4);
    std::vector<std::uint8_t> strings;
    putLe32(strings, FUNCTIONFS_STRINGS_MAGIC);
    // The strings block is just its 16-byte header, with zero strings and zero languages.
    putLe32(strings, 16);
    putLe32(strings, 0);
    putLe32(strings, 0);
    if (!writeAll(ep0_, descriptors) || !writeAll(ep0_, strings)) {
        return fail("FunctionFS descriptors of " + identity_.name);
    }
    // The data endpoint files exist only after the descriptors are accepted. They are numbered
    // from ep1, in descriptor order.
    for (int i = 1; i <= identity_.endpointCount; ++i) {
        const int fd = ::open((mountDir_ + "/ep" + std::to_string(i)).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return fail("open ep" + std::to_string(i));
        }
        endpoints_.push_back(fd);
    }
    // The thread starts before binding so that the enable event and setup requests from
    // enumeration are answered.
    ep0Thread_ = std::thread([this] { Ep0Loop(); });
    // Writing the controller name to UDC binds the gadget, and the host begins enumeration.
    if (!writeFile(gadgetDir_ + "/UDC", kController)) {
        return fail("bind to " + std::string(kController));
    }
    return true;
}

UsbGadget::~UsbGadget() {
    Unplug();
    // The host's hub thread takes the device off on its own time; the next gadget must not meet
    // its nodes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for the host to drop the device, found by its serial number, which is
    // identity_.name.
    while (hostHasDevice(identity_.name) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // stop_ is set before the threads are interrupted, so each loop exits after its interrupted
    // read instead of reading again.
    stop_ = true;
    StopThread(ep0Thread_);
    for (std::thread& reader : readers_) {
        StopThread(reader);
    }
    for (int fd : endpoints_) {
        ::close(fd);
    }
    if (ep0_ >= 0) {
        ::close(ep0_);
    }
    // Cleanup runs after the endpoint descriptors are closed. The configfs entries then go child
    // first: link, config, function, strings and the gadget directory.
    if (mounted_) {
        ::umount(mountDir_.c_str());
    }
    ::rmdir(mountDir_.c_str());
    ::unlink((gadgetDir_ + "/configs/c.1/ffs." + identity_.name).c_str());
    ::rmdir((gadgetDir_ + "/configs/c.1").c_str());
    ::rmdir((gadgetDir_ + "/functions/ffs." + identity_.name).c_str());
    ::rmdir((gadgetDir_ + "/strings/0x409").c_str());
    ::rmdir(gadgetDir_.c_str());
}

void UsbGadget::StopThread(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    // An endpoint read that waits for the host ends only on a signal; one sent just before the
    // read began is lost, so it is sent until the thread is out.
    std::atomic<bool> done{false};
    // The waker captures locals by reference, which is fine because it is joined before this
    // function returns.
    std::thread waker([&] {
        while (!done) {
            ::pthread_kill(thread.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    thread.join();
    done = true;
    waker.join();
}

void UsbGadget::Unplug() {
    // The mutex and unplugged_ make unbinding happen once, even with concurrent calls.
    const std::lock_guard lock(unplugMutex_);
    if (unplugged_) {
        return;
    }
    unplugged_ = true;
    stop_ = true;
    configured_ = false;
    // Writing an empty line to UDC unbinds the gadget from the controller.
    writeFile(gadgetDir_ + "/UDC", "\n");
}

bool UsbGadget::WaitConfigured(std::chrono::milliseconds deadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // configured_ is set by Ep0Loop on a FUNCTIONFS_ENABLE event and checked here every 10 ms.
    while (!configured_) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void UsbGadget::ReadEndpoint(int number, std::size_t chunk,
                             std::function<void(std::span<const std::uint8_t>)> reader) {
    // Endpoint numbers start at 1, so ep1 is endpoints_[0]. An unknown number makes at() throw.
    const int fd = endpoints_.at(static_cast<std::size_t>(number - 1));
    readers_.emplace_back([this, fd, chunk, reader = std::move(reader)] {
        std::vector<std::uint8_t> buffer(chunk);
        while (!stop_) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            // stop_ is checked again so that data read after an unplug is not delivered.
            if (n > 0 && !stop_) {
                {
                    // The empty scope waits out any setup request Ep0Loop is handling, so the
                    // reader sees that request's effect first.
                    const std::lock_guard settled(setupMutex_);
                }
                reader(std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n)));
            } else if (n < 0 && errno != EINTR) {
                // The host reset or left: wait for it to configure the device again, or the end.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
}

bool UsbGadget::Send(int number, std::span<const std::uint8_t> bytes) {
    if (stop_) {
        return false;
    }
    return writeAll(endpoints_.at(static_cast<std::size_t>(number - 1)), bytes);
}

void UsbGadget::Ep0Loop() {
    usb_functionfs_event events[4];
    while (!stop_) {
        pollfd fd{ep0_, POLLIN, 0};
        // The 20 ms timeout lets the loop notice stop_ without any event arriving.
        if (::poll(&fd, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::read(ep0_, events, sizeof events);
        if (n <= 0) {
            continue;
        }
        // Only whole events are processed; a trailing partial event would be ignored.
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
            const usb_functionfs_event& event = events[i];
            if (event.type == FUNCTIONFS_ENABLE) {
                configured_ = true;
            } else if (event.type == FUNCTIONFS_DISABLE || event.type == FUNCTIONFS_UNBIND) {
                configured_ = false;
            }
            if (event.type != FUNCTIONFS_SETUP) {
                continue;
            }
            // Held until the request is handled: the host may send data on other endpoints as soon
            // as the data stage is read, and it must find the request's effect (a new line speed).
            const std::lock_guard handling(setupMutex_);
            Setup setup;
            setup.requestType = event.u.setup.bRequestType;
            setup.request = event.u.setup.bRequest;
            setup.value = event.u.setup.wValue;
            setup.index = event.u.setup.wIndex;
            setup.length = event.u.setup.wLength;
            std::vector<std::uint8_t> data;
            // For an ignored request the handler is told, but the data stage is neither read nor
            // stalled and no reply is sent.
            if (!setup.in() && setup.length > 0 && identity_.ignoresBeforeData && identity_.ignoresBeforeData(setup)) {
                onSetup_(setup, data);
                continue;
            }
            if (!setup.in() && setup.length > 0 && identity_.stallsBeforeData && identity_.stallsBeforeData(setup)) {
                onSetup_(setup, data);
                // A zero-length write on ep0 during a host-to-device request stalls it.
                [[maybe_unused]] const ssize_t w = ::write(ep0_, nullptr, 0);  // stall
                continue;
            }
            if (!setup.in() && setup.length > 0) {
                // The data stage of a host-to-device request is read from ep0, blocking briefly.
                int flags = ::fcntl(ep0_, F_GETFL);
                ::fcntl(ep0_, F_SETFL, flags & ~O_NONBLOCK);
                data.resize(setup.length);
                const ssize_t got = ::read(ep0_, data.data(), data.size());
                ::fcntl(ep0_, F_SETFL, flags);
                if (got < 0) {
                    // A failed read means the request was cancelled, so onSetup_ is not called for
                    // it.
                    continue;  // the request was cancelled
                }
                data.resize(static_cast<std::size_t>(got));
            }
            const auto reply = onSetup_(setup, data);
            if (setup.in()) {
                if (reply) {
                    // The reply is clipped to wLength. If the handler returns 18 bytes and the
                    // host asked for 8, only 8 are sent.
                    const std::size_t size = std::min<std::size_t>(reply->size(), setup.length);
                    [[maybe_unused]] const ssize_t w = ::write(ep0_, reply->data(), size);
                } else {
                    [[maybe_unused]] const ssize_t r = ::read(ep0_, nullptr, 0);  // stall
                }
            } else if (setup.length == 0) {
                if (reply) {
                    // A request with no data stage is acknowledged by a zero-length read, which
                    // completes the status stage.
                    [[maybe_unused]] const ssize_t r = ::read(ep0_, nullptr, 0);  // status stage
                } else {
                    [[maybe_unused]] const ssize_t w = ::write(ep0_, nullptr, 0);  // stall
                }
            }
        }
    }
}

}  // namespace tarvik::kerneltest
