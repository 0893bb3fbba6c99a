/*
 * Builds two lab devices on UsbGadget. The HID device starts an application gadget and records
 * each output report it gets. When the application model decides to leave, a separate thread
 * unplugs that gadget, waits, and plugs in a boot-loader gadget whose OUT endpoint feeds the
 * boot-loader model. The serial device is one CDC-ACM gadget: control requests set the line rate,
 * and bulk OUT bytes go to the serial model at that rate. In both devices, mutex_ guards all model
 * and record state. The models' answers are gathered under that lock and sent only after it is
 * released, and an unplug comes after the last answer.
 */
#include "usb_lab_models.h"

#include <linux/usb/ch9.h>

#include "report_descriptor.h"

namespace tarvik::kerneltest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// HID class requests.
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kSetIdle = 0x0A;
constexpr std::uint8_t kReportDescriptorType = 0x22;
constexpr std::uint8_t kOutputReportType = 2;
// CDC requests.
constexpr std::uint8_t kSetLineCoding = 0x20;
constexpr std::uint8_t kGetLineCoding = 0x21;
constexpr std::uint8_t kSetControlLineState = 0x22;
constexpr std::uint8_t kSendBreak = 0x23;

// Whole request-type bytes are compared, so a request with a different direction or recipient
// falls through and is stalled.
constexpr std::uint8_t kClassInterfaceOut = USB_TYPE_CLASS | USB_RECIP_INTERFACE;
constexpr std::uint8_t kClassInterfaceIn = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
constexpr std::uint8_t kStandardInterfaceIn = USB_DIR_IN | USB_RECIP_INTERFACE;

// The restart takes about this long before the boot loader comes on, as on a real device.
constexpr auto kRestartTime = 500ms;
// Max packet size of every interrupt endpoint built here; reads on the application's OUT endpoint
// allow one byte more.
constexpr std::size_t kHidPacket = 64;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Interface 0 of class 3 (HID): the class descriptor, then IN endpoint 1 and optionally OUT
// endpoint 2. Callers must set endpointCount to 2 or 1 to match.
Bytes hidInterface(const Bytes& reportDescriptor, bool outEndpoint) {
    Bytes out = InterfaceDescriptor(0, outEndpoint ? 2 : 1, 3, 0, 0);
    append(out, HidClassDescriptor(static_cast<std::uint16_t>(reportDescriptor.size())));
    append(out, EndpointDescriptor(USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, kHidPacket, 1));
    if (outEndpoint) {
        append(out, EndpointDescriptor(USB_DIR_OUT | 2, USB_ENDPOINT_XFER_INT, kHidPacket, 1));
    }
    return out;
}

// What every HID interface answers on endpoint 0 besides its reports: its report descriptor, and
// SET_IDLE (accepted, there is nothing to repeat).
std::optional<Bytes> hidStandardRequest(const UsbGadget::Setup& setup, const Bytes& reportDescriptor) {
    // wValue's high byte is the descriptor type. The whole report descriptor is returned and the
    // gadget cuts it to wLength.
    if (setup.requestType == kStandardInterfaceIn && setup.request == USB_REQ_GET_DESCRIPTOR &&
        (setup.value >> 8) == kReportDescriptorType) {
        return reportDescriptor;
    }
    if (setup.requestType == kClassInterfaceOut && setup.request == kSetIdle) {
        return Bytes{};
    }
    return std::nullopt;
}

bool isSetOutputReport(const UsbGadget::Setup& setup) {
    // Only the report type in wValue's high byte is checked; any report id in the low byte is
    // accepted.
    return setup.requestType == kClassInterfaceOut && setup.request == kSetReport &&
           (setup.value >> 8) == kOutputReportType;
}

}  // namespace

std::unique_ptr<UsbHidLabDevice> UsbHidLabDevice::Create(const UsbHidLabConfig& config, std::string& error) {
    std::unique_ptr<UsbHidLabDevice> device(new UsbHidLabDevice(config));
    // restarting_ is set even though no restart happened, so WaitForBootLoader does not report
    // "the application did not restart" for a device that starts in its boot loader.
    if (config.startInBootLoader) {
        device->restarting_ = true;
        if (!device->StartBootLoader(error)) {
            return nullptr;
        }
        return device;
    }
    if (!device->StartApplication(error)) {
        return nullptr;
    }
    return device;
}

UsbHidLabDevice::~UsbHidLabDevice() {
    // The restart thread is joined first, so Restart is not still using application_ or creating
    // bootLoader_ while they are torn down.
    if (restartThread_.joinable()) {
        restartThread_.join();
    }
    application_.reset();
    bootLoader_.reset();
}

bool UsbHidLabDevice::StartApplication(std::string& error) {
    // Collection 1 is another function of the device; collection 2 takes the restart report.
    const Bytes reportDescriptor = VendorDescriptor({{1, 8, 1, 0}, {2, 64, 64, 0}});
    UsbGadget::Identity identity;
    identity.name = "lab-app";
    identity.vendorId = kLabAppVendorId;
    identity.productId = kLabAppProductId;
    identity.manufacturer = "Tarvik Lab";
    identity.product = "Application";
    identity.descriptors = hidInterface(reportDescriptor, config_.applicationOutEndpoint);
    // Must match the endpoints hidInterface emitted: 2 with the OUT endpoint, 1 without.
    identity.endpointCount = config_.applicationOutEndpoint ? 2 : 1;
    if (config_.stallsSetReport) {
        identity.stallsBeforeData = isSetOutputReport;
    }
    if (config_.ignoresSetReport) {
        identity.ignoresBeforeData = isSetOutputReport;
    }
    application_ = UsbGadget::Create(
        identity,
        [this, reportDescriptor](const UsbGadget::Setup& setup, std::span<const std::uint8_t> data) -> std::optional<Bytes> {
            if (isSetOutputReport(setup)) {
                // The data stage of a numbered report starts with its id, like wValue's low byte.
                OnApplicationReport(ReportRoad::Control, data);
                // A stalled or ignored SET_REPORT also arrives here with empty data, so it is
                // recorded as an empty report.
                return Bytes{};
            }
            return hidStandardRequest(setup, reportDescriptor);
        },
        error);
    if (!application_) {
        return false;
    }
    if (config_.applicationOutEndpoint) {
        // Reads up to 65 bytes per chunk (kHidPacket + 1).
        application_->ReadEndpoint(2, kHidPacket + 1, [this](std::span<const std::uint8_t> report) {
            OnApplicationReport(ReportRoad::Interrupt, report);
        });
    }
    return true;
}

void UsbHidLabDevice::OnApplicationReport(ReportRoad road, std::span<const std::uint8_t> report) {
    const std::lock_guard lock(mutex_);
    // Every report is recorded before any filtering, so ApplicationReports also lists empty and
    // dropped ones.
    appReports_.emplace_back(road, Bytes(report.begin(), report.end()));
    changed_.notify_all();
    // An empty report stops here, before report[0] is read. With enterBootOnlyOnControl,
    // interrupt-road reports never reach the model.
    if (report.empty() || (config_.enterBootOnlyOnControl && road != ReportRoad::Control)) {
        return;
    }
    appModel_.ReceiveOutputReport(report[0], report);
    // restarting_ allows only one restart thread. A second report while leaving would otherwise
    // assign to a joinable std::thread, which terminates the program.
    if (appModel_.leaving() && !restarting_) {
        restarting_ = true;
        // Not on the gadget's own thread: leaving the bus waits for it.
        restartThread_ = std::thread([this] { Restart(); });
    }
}

void UsbHidLabDevice::Restart() {
    // Resetting the gadget destroys it and ends its threads; that is why this runs on its own
    // thread and not on the gadget's.
    application_->Unplug();
    application_.reset();
    std::this_thread::sleep_for(kRestartTime);
    std::string error;
    // StartBootLoader stores any error in restartError_ for WaitForBootLoader, so the local string
    // is not needed afterwards.
    StartBootLoader(error);
}

bool UsbHidLabDevice::StartBootLoader(std::string& error) {
    const Bytes reportDescriptor = VendorDescriptor({{0, 64, 64, 0}});
    UsbGadget::Identity identity;
    identity.name = "lab-boot";
    identity.vendorId = sim::HidBootloaderModel::kVendorId;
    identity.productId = sim::HidBootloaderModel::kProductId;
    identity.manufacturer = "Tarvik Lab";
    identity.product = "Boot Loader";
    identity.descriptors = hidInterface(reportDescriptor, true);
    identity.endpointCount = 2;
    auto gadget = UsbGadget::Create(
        identity,
        [reportDescriptor](const UsbGadget::Setup& setup, std::span<const std::uint8_t>) {
            return hidStandardRequest(setup, reportDescriptor);
        },
        error);
    // The raw pointer stays valid after the move because bootLoader_ owns the gadget until the
    // destructor.
    UsbGadget* boot = gadget.get();
    {
        // Publishing the gadget, its error and bootLoaderUp_ together under the lock wakes
        // WaitForBootLoader with a consistent view.
        const std::lock_guard lock(mutex_);
        bootLoader_ = std::move(gadget);
        restartError_ = error;
        bootLoaderUp_ = boot != nullptr;
        changed_.notify_all();
    }
    if (boot == nullptr) {
        return false;
    }
    // The boot loader's reports are not numbered: the OUT endpoint carries the 64 payload bytes.
    boot->ReadEndpoint(2, kHidPacket, [this, boot](std::span<const std::uint8_t> payload) {
        std::vector<Bytes> answers;
        bool unplug = false;
        {
            const std::lock_guard lock(mutex_);
            // A zero report id is put in front of the 64 payload bytes. Each answer has its first
            // byte dropped before it goes out on IN endpoint 1.
            Bytes report(1, 0);
            report.insert(report.end(), payload.begin(), payload.end());
            // The transmit callback is set again for each chunk, so answers land in this chunk's
            // local vector.
            bootModel_.SetTransmit([&](std::span<const std::uint8_t> answer) {
                answers.emplace_back(answer.begin() + 1, answer.end());
            });
            bootModel_.ReceiveOutputReport(report);
            unplug = bootModel_.unplugged();
            changed_.notify_all();
        }
        for (const Bytes& answer : answers) {
            boot->Send(1, answer);
        }
        // Unplug comes after the answers, so the last answer is sent before the device leaves.
        if (unplug) {
            boot->Unplug();
        }
    });
    return true;
}

std::vector<std::pair<ReportRoad, std::vector<std::uint8_t>>> UsbHidLabDevice::ApplicationReports() const {
    const std::lock_guard lock(mutex_);
    return appReports_;
}

bool UsbHidLabDevice::WaitForBootLoader(std::chrono::milliseconds deadline, std::string& error) const {
    std::unique_lock lock(mutex_);
    // Wakes on success or on any error. On timeout with neither, the chain below picks the
    // message. Example: restarting_ false gives "the application did not restart"; restarting_
    // true gives "the boot loader did not come on".
    changed_.wait_for(lock, deadline, [&] { return bootLoaderUp_ || !restartError_.empty(); });
    error = !restartError_.empty() ? restartError_
            : !restarting_         ? "the application did not restart"
            : bootLoaderUp_        ? ""
                                   : "the boot loader did not come on";
    if (!bootLoaderUp_) {
        return false;
    }
    // The same deadline applies again here, so the whole wait can last up to twice `deadline`.
    return bootLoader_->WaitConfigured(deadline);
}

std::vector<std::uint8_t> UsbHidLabDevice::Flash(std::uint32_t address, std::size_t count) const {
    const std::lock_guard lock(mutex_);
    return bootModel_.flash().read(address, count);
}

sim::HidBootloaderCounters UsbHidLabDevice::BootLoaderCounters() const {
    const std::lock_guard lock(mutex_);
    return bootModel_.counters();
}

bool UsbHidLabDevice::BootLoaderUnplugged() const {
    const std::lock_guard lock(mutex_);
    return bootModel_.unplugged();
}

std::unique_ptr<UsbSerialLabDevice> UsbSerialLabDevice::Create(const sim::SerialDeviceConfig& config,
                                                               std::string& error) {
    std::unique_ptr<UsbSerialLabDevice> device(new UsbSerialLabDevice(config));
    UsbGadget::Identity identity;
    identity.name = "lab-serial";
    identity.vendorId = kLabAppVendorId;
    identity.productId = 0x0c01;
    identity.manufacturer = kLabSerialManufacturer;
    identity.product = kLabSerialProduct;
    // One interface of the ACM class with all three endpoints: FunctionFS refuses the CDC
    // functional descriptors, and cdc-acm takes such an interface as control and data in one once
    // it finds some extra descriptor behind it (here a short OTG descriptor, which it skips).
    identity.descriptors = InterfaceDescriptor(0, 3, USB_CLASS_COMM, 2, 1);
    append(identity.descriptors, Bytes{3, USB_DT_OTG, 0});
    // Endpoint 1 is interrupt IN, 2 is bulk IN (used by Send(2)), and 3 is bulk OUT (read below).
    append(identity.descriptors, EndpointDescriptor(USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, 16, 10));
    append(identity.descriptors, EndpointDescriptor(USB_DIR_IN | 2, USB_ENDPOINT_XFER_BULK, 64, 0));
    append(identity.descriptors, EndpointDescriptor(USB_DIR_OUT | 3, USB_ENDPOINT_XFER_BULK, 64, 0));
    identity.endpointCount = 3;
    // Callbacks use a raw pointer; they stop once gadget_, owned by the device, is destroyed.
    UsbSerialLabDevice* self = device.get();
    device->gadget_ = UsbGadget::Create(
        identity,
        [self](const UsbGadget::Setup& setup, std::span<const std::uint8_t> data) { return self->OnSetup(setup, data); },
        error);
    if (!device->gadget_) {
        return nullptr;
    }
    // Chunks of up to 512 bytes are passed to OnBytes.
    device->gadget_->ReadEndpoint(3, 512, [self](std::span<const std::uint8_t> bytes) { self->OnBytes(bytes); });
    return device;
}

// Resetting gadget_ ends its ep0 and reader threads before the model and records they call into
// are destroyed.
UsbSerialLabDevice::~UsbSerialLabDevice() { gadget_.reset(); }

std::optional<std::vector<std::uint8_t>> UsbSerialLabDevice::OnSetup(const UsbGadget::Setup& setup,
                                                                     std::span<const std::uint8_t> data) {
    const std::lock_guard lock(mutex_);
    // SET_LINE_CODING is accepted only with its 7-byte data stage; any other length falls through
    // to a stall.
    if (setup.requestType == kClassInterfaceOut && setup.request == kSetLineCoding && data.size() == 7) {
        lineCoding_.assign(data.begin(), data.end());
        // dwBaudRate is little-endian. Byte 3 is widened before the shift so a high byte of 0x80
        // or more does not overflow int. Example: bytes 00 C2 01 00 give 0x01C200 = 115200.
        rate_ = static_cast<std::uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
                (static_cast<std::uint32_t>(data[3]) << 24);
        LineEvent event;
        event.rate = rate_;
        event.stopBits = data[4];
        event.parity = data[5];
        event.dataBits = data[6];
        lineEvents_.push_back(event);
        return Bytes{};
    }
    if (setup.requestType == kClassInterfaceIn && setup.request == kGetLineCoding) {
        // Returns the last accepted coding, or 9600 8N1 before any SET_LINE_CODING.
        return lineCoding_;
    }
    if (setup.requestType == kClassInterfaceOut && setup.request == kSetControlLineState) {
        LineEvent event;
        event.kind = LineEvent::Kind::ControlLines;
        // wValue bit 0 is DTR and bit 1 is RTS.
        event.dtr = (setup.value & 1) != 0;
        event.rts = (setup.value & 2) != 0;
        lineEvents_.push_back(event);
        return Bytes{};
    }
    if (setup.requestType == kClassInterfaceOut && setup.request == kSendBreak) {
        // A break is accepted but not recorded among the line events.
        return Bytes{};
    }
    return std::nullopt;
}

void UsbSerialLabDevice::OnBytes(std::span<const std::uint8_t> bytes) {
    Bytes out;
    bool unplug = false;
    {
        const std::lock_guard lock(mutex_);
        // Bytes the model transmits during Receive are gathered here and sent after the lock is
        // released.
        model_.SetTransmit([&](std::span<const std::uint8_t> sent) { out.insert(out.end(), sent.begin(), sent.end()); });
        // The model sees the bytes at rate_, the last rate the host set, so bytes sent at any
        // other speed reach it garbled.
        model_.Receive(bytes, rate_);
        unplug = model_.mode() == sim::SerialDeviceMode::Unplugged;
    }
    if (!out.empty()) {
        // The model's replies go out on bulk IN endpoint 2.
        gadget_->Send(2, out);
    }
    if (unplug) {
        gadget_->Unplug();
    }
}

std::vector<LineEvent> UsbSerialLabDevice::LineEvents() const {
    const std::lock_guard lock(mutex_);
    return lineEvents_;
}

std::vector<std::uint8_t> UsbSerialLabDevice::Flash(std::uint32_t address, std::size_t count) const {
    const std::lock_guard lock(mutex_);
    return model_.flash().read(address, count);
}

sim::SerialDeviceCounters UsbSerialLabDevice::Counters() const {
    const std::lock_guard lock(mutex_);
    return model_.counters();
}

sim::SerialDeviceMode UsbSerialLabDevice::Mode() const {
    const std::lock_guard lock(mutex_);
    return model_.mode();
}

}  // namespace tarvik::kerneltest
