#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The firmware image inside a package: segments of an 8-byte header (load address and data
// length, both 32-bit big-endian) followed by the data, back to back.

namespace tarvik::pack {

struct Segment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
    std::string origin;  // where the data came from, for messages ("app.bin", "fw.hex line 12")
};

// What a reader of an image sees of one segment.
struct SegmentSummary {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint16_t sum = 0;
};

std::uint16_t sum16(std::span<const std::uint8_t> bytes);

// Pads every segment's data with 0xFF to a multiple of `align`, then refuses empty segments,
// segments that run past the 4 GiB address space and segments that overlap (padding included,
// since the device writes the padding too).
[[nodiscard]] bool padAndCheckSegments(std::vector<Segment>& segments, std::uint32_t align, std::string& error);

std::vector<std::uint8_t> serializeImage(const std::vector<Segment>& segments);

// Walks an image. False when the bytes do not split into whole segments; `out` then holds the
// segments read before the fault.
[[nodiscard]] bool splitImage(std::span<const std::uint8_t> image, std::vector<SegmentSummary>& out,
                              std::string& error);

}  // namespace tarvik::pack
