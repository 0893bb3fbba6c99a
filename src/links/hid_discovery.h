#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

class HidBackend;

// An ordered list of HID collection paths, in enumeration order.
using HidPathList = std::vector<std::string>;

// The number that follows `marker` in `path` ("mi": 3 characters after its start, "col" likewise),
// read like the standard string-to-integer conversion from at most 2 characters. Empty when the
// marker is absent or no number follows it.
std::optional<int> MarkerNumber(const std::string& path, const std::string& marker);

// The discovery operations of WinHidDevice on a given backend; WinHidDevice's class-level
// operations run them on the current platform's.
namespace hid_discovery {

// A copy of `path` with the ASCII capitals A to Z lowered, nothing else changed.
std::string lowerAscii(const std::string& path);

// What every collection of one HID interface has in common in its path, lowered: the path without
// its "&colNN" marker and, in a Windows interface path ("\\?\hid#vid_5566&pid_0009&col02#
// 7&2a3b4c5d&0&0001#{...}"), without the collection's own number at the end of its instance ("&0001":
// a collection's instance is the prefix its parent device gives its children, then its number).
// Two collections of one device give the same text; collections of two devices do not.
std::string interfaceOfPath(const std::string& path);

// No "mi" marker: only interface 0 passes. Otherwise the number after it must equal.
bool passesInterfaceRule(const std::string& path, std::uint16_t interfaceNumber);
// No "col" marker: nothing passes, collection 0 included.
bool passesCollectionRule(const std::string& path, std::uint16_t collectionNumber);

bool ListHidPaths(HidBackend& backend, HidPathList& out);
bool FindByIds(HidBackend& backend, HidPathList& out, std::uint16_t vendorId, std::uint16_t productId);
bool FindByInterface(HidBackend& backend, HidPathList& out, std::uint16_t vendorId, std::uint16_t productId,
                     std::uint16_t interfaceNumber);
bool FindByCollection(HidBackend& backend, HidPathList& out, std::uint16_t vendorId, std::uint16_t productId,
                      std::uint16_t interfaceNumber, std::uint16_t collectionNumber);
bool PathHasIds(HidBackend& backend, const std::string& path, std::uint16_t vendorId, std::uint16_t productId);
bool PathHasInterface(HidBackend& backend, const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
                      std::uint16_t interfaceNumber);
bool PathHasCollection(HidBackend& backend, const std::string& path, std::uint16_t vendorId,
                       std::uint16_t productId, std::uint16_t interfaceNumber, std::uint16_t collectionNumber);

}  // namespace hid_discovery
}  // namespace tarvik
