#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "protocol/run_event.h"
#include "sim/flash_memory.h"

namespace tarvik::sim {

// One top-level collection of a simulated HID interface. Report lengths count the report id byte.
struct HidCollectionInfo {
    std::uint8_t number = 0;    // the path's "colNN"; 0 for an interface with a single collection
    std::uint8_t reportId = 0;  // first byte of every report; 0 where reports are not numbered
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
    std::uint16_t featureReportLength = 0;
};

struct HidApplicationConfig {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // An application that does not know the EnterBoot report.
    bool ignoresEnterBoot = false;
};

// A device running its application: interface 0 with two top-level collections, a keyboard-like one
// and the vendor collection 2 that takes the EnterBoot report, over either channel. Pure; the owner
// serialises calls and makes the device leave and come back as its boot loader.
class HidApplicationModel {
public:
    static constexpr std::uint8_t kUpgradeCollection = 2;
    static constexpr std::array<HidCollectionInfo, 2> kCollections{{
        {1, 1, 9, 2, 0},
        {kUpgradeCollection, kUpgradeCollection, 65, 65, 0},
    }};

    explicit HidApplicationModel(HidApplicationConfig configIn) : config(configIn) {}

    // An output report, report id first, arrived on collection `collection`.
    void ReceiveOutputReport(std::uint8_t collection, std::span<const std::uint8_t> report);

    std::uint16_t vendorId() const { return config.vendorId; }
    std::uint16_t productId() const { return config.productId; }
    // EnterBoot was accepted: the application is restarting into its boot loader.
    bool leaving() const { return isLeaving; }
    std::uint32_t ignoredReports() const { return ignored; }

    // The application runs afresh.
    void PowerCycle() { isLeaving = false; }

private:
    HidApplicationConfig config;
    bool isLeaving = false;
    std::uint32_t ignored = 0;
};

// Faults a simulated HID boot loader can be told to show. Frame numbers count the command frames
// the device receives (not the data reports), from 1; report numbers count data reports, from 1;
// both over the device's life.
struct HidBootloaderFaults {
    // These frames are lost on the way in: not acted on, not answered.
    std::set<std::uint32_t> silentFrames;
    bool wrongHandshakeAnswer = false;
    // These BeginSegment frames (counted among themselves, from 1) are answered with status 0.
    std::set<std::uint32_t> refusedSegments;
    // This data report fails to program: it is not stored and the device answers 0x02 with status 0.
    std::uint32_t failDataReport = 0;
    // EndOfData reports a sum that is off by one.
    bool wrongSum = false;
    // The device is gone right after taking this data report (0: never).
    std::uint32_t unplugAfterDataReport = 0;
};

struct HidBootloaderConfig {
    HandshakeKey key;
    // Both count the report id byte: 65 carries 64 bytes of image per data report.
    std::uint16_t outputReportLength = 65;
    std::uint16_t inputReportLength = 65;
    // The 64 KiB window the first segment lands in (BeginSegment carries 16-bit addresses).
    std::uint16_t addressHigh = 0;
    HidBootloaderFaults faults;
};

struct HidBootloaderCounters {
    std::uint32_t frames = 0;          // command frames received
    std::uint32_t handshakes = 0;
    std::uint32_t segments = 0;        // BeginSegment accepted
    std::uint32_t segmentsRefused = 0;
    std::uint32_t dataReports = 0;
    std::uint32_t strayReports = 0;    // neither a frame nor data of an open segment
    std::uint32_t badReports = 0;      // wrong length or report id
    std::uint32_t ignoredFrames = 0;   // frames the device has no answer for
    std::uint32_t completes = 0;
};

// The boot loader 0x5566:0x0009: one collection without numbered reports. It answers the handshake,
// takes BeginSegment and then counts raw data reports against the segment's length, reports its sum
// at EndOfData and answers Complete. Pure; the owner serialises calls and carries the reports.
class HidBootloaderModel {
public:
    static constexpr std::uint16_t kVendorId = 0x5566;
    static constexpr std::uint16_t kProductId = 0x0009;
    // Called with each input report the device sends, report id first, inputReportLength long.
    using Transmit = std::function<void(std::span<const std::uint8_t>)>;

    explicit HidBootloaderModel(HidBootloaderConfig config);

    HidCollectionInfo collection() const;
    // An output report, report id first, from either channel.
    void ReceiveOutputReport(std::span<const std::uint8_t> report);
    void SetTransmit(Transmit transmit);

    const FlashMemory& flash() const { return memory; }
    const HidBootloaderCounters& counters() const { return count; }
    HidBootloaderFaults& faults() { return config.faults; }
    // The sum of every data byte received since the last handshake, as EndOfData reports it.
    std::uint16_t dataSum() const { return sum; }
    bool unplugged() const { return isUnplugged; }
    // The flag of the Complete that ended this session: 1 for a single run, after which the device
    // starts its new application; 0 in a Repeat series, where it stays put until it is unplugged, so
    // that it is not taken for a new device and upgraded again.
    std::optional<std::uint8_t> completedWith() const { return completion; }

    // The boot loader starts afresh; the flash keeps its content.
    void PowerCycle();

private:
    void onFrame(std::span<const std::uint8_t> report);
    void onData(std::span<const std::uint8_t> payload);
    void answer(std::uint8_t code, std::span<const std::uint8_t> payload);

    HidBootloaderConfig config;
    Transmit transmit;
    FlashMemory memory;
    HidBootloaderCounters count;
    LowAddressTracker addresses;
    std::uint16_t sum = 0;
    bool isUnplugged = false;
    std::optional<std::uint8_t> completion;
    // The open segment: where its next byte goes and how many are still to come.
    std::uint32_t segmentAddress = 0;
    std::uint32_t segmentRemaining = 0;
    std::vector<std::uint8_t> reportOut;
};

}  // namespace tarvik::sim
