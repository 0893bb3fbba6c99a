#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace tarvik {

// The limits the kernel itself applies before it creates a hidraw node; a descriptor beyond them
// is refused rather than half understood.
inline constexpr std::size_t kMaxReportDescriptorSize = 4096;
inline constexpr std::size_t kMaxCollectionDepth = 32;
inline constexpr std::size_t kMaxGlobalStackDepth = 8;
inline constexpr std::uint32_t kMaxReportFieldBits = 256;
inline constexpr std::uint32_t kMaxReportCount = 12288;
// A report, its id byte included, must fit the kernel's 16 KiB report buffer.
inline constexpr std::uint32_t kMaxReportBytes = 16384;
// Paths carry the collection number in two decimal digits.
inline constexpr std::size_t kMaxTopLevelCollections = 99;

// One top-level collection as a path names it.
struct HidCollectionReports {
    // Longest report of each kind in this collection, counting the report id byte (which Windows'
    // capabilities count for unnumbered reports too); 0 when the collection has none of that kind.
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
    std::uint16_t featureReportLength = 0;
    // The ids of the input reports declared in this collection, ascending; {0} for an unnumbered
    // descriptor whose input report is declared here.
    std::vector<std::uint8_t> inputReportIds;
};

struct HidReportLayout {
    // True when the descriptor declares report ids: every report then starts with its id.
    bool numbered = false;
    std::vector<HidCollectionReports> collections;
};

enum class ReportDescriptorError {
    TooLong,
    Truncated,           // an item runs past the end
    CollectionTooDeep,
    TooManyCollections,
    UnbalancedCollection,
    ItemOutsideCollection,
    BadReportId,         // 0 or above 255
    BadReportSize,
    BadReportCount,
    ReportTooLong,
    GlobalStackOverflow,
    GlobalStackUnderflow,
    NoCollection,
};

using ReportDescriptorResult = std::variant<HidReportLayout, ReportDescriptorError>;

// Reads a HID report descriptor (outside bytes, as sysfs hands them) into the report lengths of
// its top-level collections. Never reads past `descriptor`; every count is bounded.
[[nodiscard]] ReportDescriptorResult parseReportDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace tarvik
