#pragma once

#include <cstdint>
#include <span>

#include "platform/linux/udev_hidraw.h"

namespace tarvik {

struct UsbfsResult {
    enum class Outcome {
        Sent,
        // usbfs could not be used (the node did not open, or the interface could not be claimed
        // from usbhid): the HID driver kept the interface and its hidraw node.
        NotClaimed,
        // The request went out and failed; the HID driver has been given the interface back, so
        // its hidraw node is a new one.
        Failed,
    };
    Outcome outcome = Outcome::Failed;
    int error = 0;  // errno of the step that failed
};

// Sends one output report (report id first; the id byte stays off the wire for an unnumbered
// report) as a HID SET_REPORT class request on endpoint 0, through the USB device's usbfs node.
// usbfs lets a program address only an interface it has claimed, so usbhid is released from that
// one interface first (an interface another driver holds is left alone). On every return once the
// release has been tried (a claim that fails, the request's outcome whatever it is), the HID driver
// is bound again: a device that stays on the bus (it ignored the report, or it is not what the
// caller took it for) keeps a hidraw node, and for one that is leaving the bind fails harmlessly.
// The request may take up to a second on a device that does not answer: call it from a thread that
// may wait, never from the user-interface thread.
UsbfsResult sendOutputReportOnEndpointZero(const UsbControlRoute& route, std::span<const std::uint8_t> report,
                                           bool numbered);

}  // namespace tarvik
