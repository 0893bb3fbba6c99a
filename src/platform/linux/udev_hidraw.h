#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid_backend.h"
#include "platform/linux/udev_ptr.h"

namespace tarvik {

// Where a USB HID interface takes a SET_REPORT request on endpoint 0: its device's usbfs node and
// its interface number, and whether it has an interrupt OUT endpoint (which hidraw's own
// output-report calls take instead of endpoint 0 when there is one).
struct UsbControlRoute {
    std::string usbfsNode;
    dev_t usbfsDevnum = 0;
    std::uint8_t interfaceNumber = 0;
    bool interruptOut = false;
};

// One top-level collection of a hidraw node, with what its connection needs to sort reports.
struct HidrawCollection {
    HidInterfaceInfo info;
    std::string devnode;
    dev_t devnum = 0;
    bool numbered = false;
    std::vector<std::uint8_t> inputReportIds;
    // Empty for a device on another bus, or when sysfs does not tell.
    std::optional<UsbControlRoute> usbRoute;
};

// The collections of one hidraw node, in descriptor order. Empty when the node's HID parent, its
// ids or its report descriptor cannot be read or make no sense.
std::vector<HidrawCollection> hidrawCollections(udev_device* hidraw);

// Every collection of every hidraw node present now, in enumeration order.
std::vector<HidrawCollection> enumerateHidrawCollections(udev* context);

// The collection a path names, when its node is present now. Paths are compared exactly.
std::optional<HidrawCollection> resolveHidPath(udev* context, const std::string& path);

}  // namespace tarvik
