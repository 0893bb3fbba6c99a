#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvik::sim {

// A simulated device's flash: bytes by 32-bit address. Bytes never written read as erased (0xFF)
// and are told apart from written ones, so a test sees both missing and stray writes.
class FlashMemory {
public:
    struct Range {
        std::uint32_t address = 0;
        std::vector<std::uint8_t> bytes;
        bool operator==(const Range&) const = default;
    };

    // Addresses wrap at 2^32, as a 32-bit address register would.
    void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t count) const;
    // True when every one of the `count` bytes from `address` has been written.
    bool isWritten(std::uint32_t address, std::size_t count) const;
    std::size_t writtenBytes() const { return written; }
    // The written bytes as maximal runs of consecutive addresses, in address order.
    std::vector<Range> ranges() const;
    void clear();

private:
    static constexpr std::uint32_t kPageBits = 12;
    static constexpr std::uint32_t kPageSize = 1U << kPageBits;
    struct Page {
        Page() { data.fill(0xFF); }
        std::array<std::uint8_t, kPageSize> data;
        std::bitset<kPageSize> isSet;
    };

    std::map<std::uint32_t, Page> pages;  // by page number
    std::size_t written = 0;
};

// One segment of a firmware image: load address and data.
struct ImageSegment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
};

// Splits an image into its segments (8-byte big-endian header: address, length; then the data).
// Empty when the image ends inside a header or inside a segment's data.
std::optional<std::vector<ImageSegment>> imageSegments(std::span<const std::uint8_t> image);

// Empty when the flash holds exactly the image's segments and nothing else; otherwise a
// description of the first difference. An image that cannot be split is a difference too.
std::optional<std::string> flashMismatch(const FlashMemory& flash, std::span<const std::uint8_t> image);

// Boot-loader frames carry only the low 16 bits of an address. The device places each frame at the
// first address at or after the end of the last one that has those low bits: images ascend as
// linkers lay them out, so a frame is never taken to reach back. (A resent serial block is
// recognised by the device itself, by its content.)
class LowAddressTracker {
public:
    explicit LowAddressTracker(std::uint16_t addressHigh = 0) { reset(addressHigh); }

    // Starts a new session at the start of the 64 KiB window `addressHigh`.
    void reset(std::uint16_t addressHigh) { next = std::uint32_t{addressHigh} << 16; }
    // The full address a frame's low 16 bits stand for.
    std::uint32_t place(std::uint16_t low) const {
        return next + static_cast<std::uint16_t>(low - static_cast<std::uint16_t>(next & 0xFFFF));
    }
    // The data of the frame just placed ends before `end`.
    void advance(std::uint32_t end) { next = end; }

private:
    std::uint32_t next = 0;
};

}  // namespace tarvik::sim
