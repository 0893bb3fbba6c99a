#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// The ids a HID device carries in its uevent's HID_ID ("0003:00005566:00000009": bus, vendor,
// product in hexadecimal).
struct HidDeviceId {
    std::uint16_t bus = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};
std::optional<HidDeviceId> parseHidId(std::string_view text);

// A number as sysfs prints it (leading blanks, a trailing newline), in the given base.
std::optional<unsigned> parseSysfsNumber(std::string_view text, int base);

// The path of one top-level collection of a hidraw node, in the text form the interface and
// collection rules read: "/dev/hidraw3#vid_5566&pid_0009&mi_00&col02". The interface marker only
// for an interface of a composite USB device, the collection marker (numbered from 1) only when
// the node has more than one top-level collection.
std::string formatHidPath(std::string_view devnode, std::uint16_t vendorId, std::uint16_t productId,
                          std::optional<unsigned> interfaceNumber, std::size_t collection,
                          std::size_t collectionCount);

// The device node a path names (the text before its first '#'); empty when the text has none.
std::string_view hidPathNode(std::string_view path);

}  // namespace tarvik
