#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/device_identity.h"

namespace tarvik {

// One top-level collection of one HID interface. The path is the text the matching rules read,
// for example "/dev/hidraw3#vid_5566&pid_0009&mi_00&col02" ("&colNN" only where the interface has
// more than one top-level collection; "&mi_NN" only on composite devices).
struct HidInterfaceInfo {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // Report byte lengths of this collection, each counting the report id byte, 0 when the
    // collection has no report of that kind.
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
    std::uint16_t featureReportLength = 0;
};

// What an open collection offers its link. Read and Write block; Shutdown wakes a blocked Read.
class HidConnection {
public:
    virtual ~HidConnection() = default;

    // Waits for the next input report of this collection and copies it, report id first, into
    // `report` (which holds inputReportLength bytes). Returns the number of bytes stored, 0 when
    // a read moved nothing, or -1 once the connection was shut down or the device is gone.
    virtual int Read(std::span<std::uint8_t> report) = 0;

    // Sends one whole output report (report id first) over the interrupt channel and returns once
    // the system has taken it: the return is the write's completion.
    virtual bool Write(std::span<const std::uint8_t> report) = 0;

    // Sends one whole output report (report id first) the way a control transfer would go.
    virtual bool SetOutputReport(std::span<const std::uint8_t> report) = 0;

    // Makes a blocked or later Read return -1. Safe from any thread, also twice.
    virtual void Shutdown() = 0;

    // Where the device of the open node sits, read through the node itself: a path names whatever
    // node holds its number now, and node numbers are reused. Like HidBackend::Identify, whose
    // fields it fills alike (empty where the platform cannot tell), so that the two compare.
    virtual DeviceIdentity Identify() const = 0;
};

enum class HidOpenError { None, NotFound, PermissionDenied, Busy, Other };

struct HidOpenResult {
    std::unique_ptr<HidConnection> connection;
    HidOpenError error = HidOpenError::None;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Every collection of every HID interface present now, in enumeration order.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;

    // The collection a path names, if it is present and its node can be opened with the least
    // access (the counterpart of opening with no access rights). Paths are compared exactly.
    virtual std::optional<HidInterfaceInfo> Query(const std::string& path) = 0;

    // Opens the collection a path names for reading and/or writing.
    virtual HidOpenResult Open(const std::string& path, bool forRead, bool forWrite) = 0;

    // Where the device of a path sits; empty fields where the backend cannot tell.
    virtual DeviceIdentity Identify(const std::string& path) {
        (void)path;
        return {};
    }
};

}  // namespace tarvik
