#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::kerneltest {

// A virtual HID device made by the kernel's uhid driver. The guest's hid core and hidraw treat it
// like a plugged-in USB device, so the product's backend meets it through the real kernel paths.
class UhidDevice {
public:
    struct Identity {
        std::string name;
        // Tells this device's hidraw node apart from any other with the same ids.
        std::string uniq;
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        std::vector<std::uint8_t> descriptor;
    };

    // Called on the device's event thread for every output report the kernel passes down
    // (report id first). Whatever the host sent by write() or HIDIOCSOUTPUT arrives here.
    using OutputHandler = std::function<void(std::span<const std::uint8_t> report)>;

    // Creates the device; empty with `error` set when /dev/uhid refused.
    static std::unique_ptr<UhidDevice> Create(const Identity& identity, OutputHandler onOutput,
                                              std::string& error);

    ~UhidDevice();
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // Sends one input report (report id first) as the device would over its interrupt endpoint.
    bool SendInput(std::span<const std::uint8_t> report);

    // Unplugs the device. Safe from the output handler and twice.
    void Destroy();

    // The device's hidraw node ("/dev/hidrawN") once the kernel has made it; empty when it did not
    // appear before the deadline.
    std::optional<std::string> WaitForHidraw(std::chrono::milliseconds deadline) const;

    // How many times the kernel reported the node opened and closed (first opener, last closer).
    int openEvents() const;
    int closeEvents() const;
    // Waits until the node is no longer held open by anyone.
    bool WaitUntilClosed(std::chrono::milliseconds deadline) const;

    const Identity& identity() const { return identity_; }
    // Whether the event thread got the real-time priority that keeps uhid's queue from overflowing.
    bool realtime() const { return realtime_; }

private:
    UhidDevice(Identity identity, OutputHandler onOutput, int uhidFd, int stopFd);
    void EventLoop();

    Identity identity_;
    OutputHandler onOutput_;
    int uhidFd_;
    int stopFd_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool destroyed_ = false;
    int openEvents_ = 0;
    int closeEvents_ = 0;
    bool realtime_ = false;
    std::thread thread_;
};

// Reads a whole small file (sysfs attributes, uevent files); empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace tarvik::kerneltest
