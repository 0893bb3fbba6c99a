#pragma once

#include <cstdint>
#include <span>

#include "platform/linux/udev_hidraw.h"

namespace tarvik {

struct UsbfsResult {
    enum class Outcome { Sent, CannotOpen, Failed };
    Outcome outcome = Outcome::Failed;
    int error = 0;  // errno of the step that failed
};

// Sends one output report (report id first; the id byte stays off the wire for an unnumbered
// report) as a HID SET_REPORT class request on endpoint 0, through the USB device's usbfs node.
// usbfs lets a program address only an interface it has claimed, so the HID driver is released
// from that one interface first. It stays released once the request went out: the report is the
// restart into the boot loader, and the device leaves the bus. When the request fails the driver
// is bound again, so the interface is as it was.
UsbfsResult sendOutputReportOnEndpointZero(const UsbControlRoute& route, std::span<const std::uint8_t> report,
                                           bool numbered);

}  // namespace tarvik
