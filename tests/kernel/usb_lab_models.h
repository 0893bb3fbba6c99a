#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/hid_device_models.h"
#include "sim/serial_device_model.h"
#include "usb_gadget.h"

namespace tarvik::kerneltest {

// Device models of the USB lab: real USB devices on the guest's dummy_hcd bus, whose upgrade
// protocol is the simulator's device side.

inline constexpr std::uint16_t kLabAppVendorId = 0x4d3a;
inline constexpr std::uint16_t kLabAppProductId = 0x0b1c;

// How an output report reached a HID device: as a SET_REPORT request on endpoint 0, or on the
// interface's interrupt OUT endpoint.
enum class ReportRoad { Control, Interrupt };

struct UsbHidLabConfig {
    // The application interface has an interrupt OUT endpoint beside its IN endpoint.
    bool applicationOutEndpoint = true;
    // The application takes the restart report only from a SET_REPORT request, as firmware
    // written for the control channel does; otherwise from either road.
    bool enterBootOnlyOnControl = false;
    // The application stalls every SET_REPORT request, as firmware without a handler for it does
    // (each is still listed among its reports, with no data).
    bool stallsSetReport = false;
    // The application never answers a SET_REPORT request (each is still listed, with no data).
    bool ignoresSetReport = false;
    // The device comes on the bus in its boot loader, as one that a restart left there.
    bool startInBootLoader = false;
    sim::HidBootloaderConfig bootLoader;
};

// A device that runs its application (the package's ids, interface 0 with collections 1 and 2)
// and, on the restart report, leaves the bus; about half a second later its boot loader
// 0x5566:0x0009 comes on as a new USB device.
class UsbHidLabDevice {
public:
    static std::unique_ptr<UsbHidLabDevice> Create(const UsbHidLabConfig& config, std::string& error);
    ~UsbHidLabDevice();

    // Every output report the application received, with its road, report id first.
    std::vector<std::pair<ReportRoad, std::vector<std::uint8_t>>> ApplicationReports() const;
    // Waits until the boot loader is on the bus; false with `error` when it did not come.
    bool WaitForBootLoader(std::chrono::milliseconds deadline, std::string& error) const;
    // The boot loader's flash and counters, read under the model's lock.
    std::vector<std::uint8_t> Flash(std::uint32_t address, std::size_t count) const;
    sim::HidBootloaderCounters BootLoaderCounters() const;
    bool BootLoaderUnplugged() const;

private:
    explicit UsbHidLabDevice(const UsbHidLabConfig& config) : config_(config), bootModel_(config.bootLoader) {}
    bool StartApplication(std::string& error);
    bool StartBootLoader(std::string& error);
    void OnApplicationReport(ReportRoad road, std::span<const std::uint8_t> report);
    void Restart();

    UsbHidLabConfig config_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    sim::HidApplicationModel appModel_{sim::HidApplicationConfig{kLabAppVendorId, kLabAppProductId, false}};
    sim::HidBootloaderModel bootModel_;
    std::unique_ptr<UsbGadget> application_;
    std::unique_ptr<UsbGadget> bootLoader_;
    std::vector<std::pair<ReportRoad, std::vector<std::uint8_t>>> appReports_;
    bool restarting_ = false;
    bool bootLoaderUp_ = false;
    std::string restartError_;
    std::thread restartThread_;
};

// What the serial device saw of the host's line settings, in order.
struct LineEvent {
    enum class Kind { Coding, ControlLines } kind = Kind::Coding;
    std::uint32_t rate = 0;
    std::uint8_t stopBits = 0;  // 0: one stop bit
    std::uint8_t parity = 0;    // 0: none
    std::uint8_t dataBits = 0;
    bool dtr = false;
    bool rts = false;
};

inline constexpr const char* kLabSerialManufacturer = "Tarvik Lab";
inline constexpr const char* kLabSerialProduct = "Serial Bridge";

// A USB serial device (CDC-ACM, written in user space) playing the serial application and boot
// loader. Bytes reach the device model at the line speed the host last set with SET_LINE_CODING,
// so a speed the host did not set for real garbles them, as on a real line.
class UsbSerialLabDevice {
public:
    static std::unique_ptr<UsbSerialLabDevice> Create(const sim::SerialDeviceConfig& config, std::string& error);
    ~UsbSerialLabDevice();

    std::vector<LineEvent> LineEvents() const;
    std::vector<std::uint8_t> Flash(std::uint32_t address, std::size_t count) const;
    sim::SerialDeviceCounters Counters() const;
    sim::SerialDeviceMode Mode() const;

private:
    explicit UsbSerialLabDevice(const sim::SerialDeviceConfig& config) : model_(config) {}
    std::optional<std::vector<std::uint8_t>> OnSetup(const UsbGadget::Setup& setup, std::span<const std::uint8_t> data);
    void OnBytes(std::span<const std::uint8_t> bytes);

    mutable std::mutex mutex_;
    sim::SerialDeviceModel model_;
    std::vector<LineEvent> lineEvents_;
    std::vector<std::uint8_t> lineCoding_ = {0x80, 0x25, 0, 0, 0, 0, 8};  // 9600 8N1
    std::uint32_t rate_ = 9600;
    std::unique_ptr<UsbGadget> gadget_;
};

}  // namespace tarvik::kerneltest
