#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/flash_memory.h"

namespace tarvik::sim::testing {

// An image in the package's layout: each segment's big-endian address and length, then its data.
inline std::vector<std::uint8_t> makeImage(const std::vector<ImageSegment>& segments) {
    std::vector<std::uint8_t> image;
    for (const ImageSegment& segment : segments) {
        for (const std::uint32_t field : {segment.address, static_cast<std::uint32_t>(segment.data.size())}) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                image.push_back(static_cast<std::uint8_t>(field >> shift));
            }
        }
        image.insert(image.end(), segment.data.begin(), segment.data.end());
    }
    return image;
}

// Bytes that look like firmware to a checksum: every value, in no simple order.
inline std::vector<std::uint8_t> noise(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> out(count);
    for (auto& byte : out) {
        seed = seed * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

// Bytes that step by 7 from `seed`: every value comes round, and a shifted or dropped byte shows
// at a glance in a dump.
inline std::vector<std::uint8_t> pattern(std::size_t count, std::uint8_t seed) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + 7 * i);
    }
    return out;
}

inline std::uint32_t dataBytes(const std::vector<ImageSegment>& segments) {
    std::uint32_t total = 0;
    for (const ImageSegment& segment : segments) {
        total += static_cast<std::uint32_t>(segment.data.size());
    }
    return total;
}

}  // namespace tarvik::sim::testing
