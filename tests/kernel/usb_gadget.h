#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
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

// A real USB device on the guest's virtual bus: a configfs gadget with one FunctionFS function,
// bound to dummy_hcd's device controller. The host side is the guest's own USB core, so the
// kernel's usbhid, hidraw and cdc-acm drivers enumerate it as they would a plugged-in device. The
// controller takes one gadget at a time: a device that "restarts" as another is unplugged first.
class UsbGadget {
public:
    // A control request addressed to the function (FunctionFS passes every one of them on).
    struct Setup {
        std::uint8_t requestType = 0;
        std::uint8_t request = 0;
        std::uint16_t value = 0;
        std::uint16_t index = 0;
        std::uint16_t length = 0;
        bool in() const { return (requestType & 0x80) != 0; }
    };
    struct Identity {
        std::string name;  // the configfs gadget's and the FunctionFS instance's name
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        std::string manufacturer;
        std::string product;
        // Full-speed descriptors of the function's one interface: interface, class descriptors,
        // endpoints. The endpoints become ep1, ep2, ... in this order.
        std::vector<std::uint8_t> descriptors;
        int endpointCount = 0;
        // Host-to-device requests with a data stage that the device stalls instead of taking their
        // data, as firmware without a handler for them does. The setup handler still sees each,
        // with no data.
        std::function<bool(const Setup&)> stallsBeforeData;
        // Host-to-device requests with a data stage that the device never answers: neither their
        // data is read nor are they stalled, so the host's transfer runs out. The setup handler
        // still sees each, with no data.
        std::function<bool(const Setup&)> ignoresBeforeData;
    };

    // Called on the gadget's ep0 thread with the request and, for a host-to-device request, its
    // data stage. Returns the device-to-host data stage (cut to the request's length), an empty
    // vector to accept a host-to-device request, or nothing to stall the request.
    using SetupHandler = std::function<std::optional<std::vector<std::uint8_t>>(const Setup&, std::span<const std::uint8_t>)>;

    // Sets the gadget up and plugs it in. Empty with `error` set when the kernel refused a step.
    static std::unique_ptr<UsbGadget> Create(const Identity& identity, SetupHandler onSetup, std::string& error);
    // Unplugs and removes the gadget.
    ~UsbGadget();
    UsbGadget(const UsbGadget&) = delete;
    UsbGadget& operator=(const UsbGadget&) = delete;

    // The host has configured the device (its driver may still be binding).
    bool WaitConfigured(std::chrono::milliseconds deadline) const;

    // Runs `reader` on a thread of its own for every chunk that arrives on OUT endpoint `number`
    // (up to `chunk` bytes each), until the gadget is unplugged. A chunk that arrives while a
    // control request is being handled is passed on after it, as the host sent them.
    void ReadEndpoint(int number, std::size_t chunk, std::function<void(std::span<const std::uint8_t>)> reader);
    // Sends bytes on IN endpoint `number`; false once the device is unplugged or the host is gone.
    bool Send(int number, std::span<const std::uint8_t> bytes);

    // The host sees the device leave the bus. Safe from the gadget's own threads and twice; the
    // threads end and the configfs entries go in the destructor.
    void Unplug();

private:
    explicit UsbGadget(Identity identity) : identity_(std::move(identity)) {}
    bool Build(SetupHandler onSetup, std::string& error);
    void Ep0Loop();
    void StopThread(std::thread& thread);

    Identity identity_;
    SetupHandler onSetup_;
    std::string gadgetDir_;
    std::string mountDir_;
    bool mounted_ = false;
    int ep0_ = -1;
    std::vector<int> endpoints_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> configured_{false};
    std::mutex unplugMutex_;
    // Held by the ep0 thread while it handles a request; endpoint data waits for it.
    std::mutex setupMutex_;
    bool unplugged_ = false;
    std::thread ep0Thread_;
    std::vector<std::thread> readers_;
};

// The HID class descriptor of an interface whose report descriptor is `reportLength` bytes long.
std::vector<std::uint8_t> HidClassDescriptor(std::uint16_t reportLength);
// Descriptors of one interface and of one endpoint.
std::vector<std::uint8_t> InterfaceDescriptor(std::uint8_t number, std::uint8_t endpoints, std::uint8_t cls,
                                              std::uint8_t subclass, std::uint8_t protocol);
std::vector<std::uint8_t> EndpointDescriptor(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket,
                                             std::uint8_t interval);

}  // namespace tarvik::kerneltest
