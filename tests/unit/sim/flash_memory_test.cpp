/*
 * Tests a sparse simulated flash and three helpers built on it. FlashMemory stores only the bytes
 * that were written, reads unwritten addresses as 0xFF, lists what was written as merged ranges
 * and wraps addresses at 32 bits. imageSegments splits an image into segments that each have an
 * 8-byte header, flashMismatch compares a flash against such an image, and LowAddressTracker
 * rebuilds 32-bit addresses from their low 16 bits.
 */
#include "sim/flash_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FlashMemory, TellsWrittenFromErasedAndMergesRunsAcrossPages) {
    FlashMemory flash;
    // Writes four bytes from 0x0FFE to 0x1001.
    flash.write(0x0FFE, Bytes{1, 2, 3, 4});  // crosses a page boundary
    flash.write(0x2000, Bytes{9});
    flash.write(0x0FFF, Bytes{7});  // overwrite counts once

    // Four bytes plus one at 0x2000 make 5; rewriting 0x0FFF adds nothing.
    EXPECT_EQ(flash.writtenBytes(), 5U);
    EXPECT_EQ(flash.read(0x0FFD, 6), (Bytes{0xFF, 1, 7, 3, 4, 0xFF}));
    EXPECT_TRUE(flash.isWritten(0x0FFE, 4));
    // A span counts as written only if every byte in it was written, and 0x0FFD was not.
    EXPECT_FALSE(flash.isWritten(0x0FFD, 2));
    const std::vector<FlashMemory::Range> expected{{0x0FFE, {1, 7, 3, 4}}, {0x2000, {9}}};
    // The run across 0x1000 comes back as one range holding the latest value of each byte.
    EXPECT_EQ(flash.ranges(), expected);

    flash.clear();
    EXPECT_EQ(flash.writtenBytes(), 0U);
    EXPECT_TRUE(flash.ranges().empty());
}

TEST(FlashMemory, AddressesWrapAt32Bits) {
    FlashMemory flash;
    // The second byte goes past 0xFFFFFFFF and lands at address 0.
    flash.write(0xFFFFFFFF, Bytes{1, 2});
    EXPECT_EQ(flash.read(0, 1), Bytes{2});
    EXPECT_EQ(flash.read(0xFFFFFFFF, 1), Bytes{1});
}

// Builds one segment: the address big-endian in four bytes, two zero bytes, the length big-endian
// in two bytes, then the data.
Bytes segment(std::uint32_t address, const Bytes& data) {
    Bytes out{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
              static_cast<std::uint8_t>(address >> 8),  static_cast<std::uint8_t>(address),
              0, 0, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The image is 8+3 bytes for the first segment and 8 for the empty second one, 19 in all. Dropping
// the last byte cuts the second header, and keeping 10 bytes leaves only 2 of the first segment's
// 3 data bytes. An empty image is a success with no segments.
TEST(ImageSegments, SplitsWholeSegmentsAndRejectsTruncatedOnes) {
    Bytes image = segment(0x08000000, {1, 2, 3});
    const Bytes second = segment(0x08001000, {});
    image.insert(image.end(), second.begin(), second.end());

    const auto segments = imageSegments(image);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 2U);
    EXPECT_EQ((*segments)[0].address, 0x08000000U);
    EXPECT_EQ((*segments)[0].data, (Bytes{1, 2, 3}));
    EXPECT_TRUE((*segments)[1].data.empty());

    EXPECT_FALSE(imageSegments(Bytes(image.begin(), image.end() - 1)));  // inside a header
    EXPECT_FALSE(imageSegments(Bytes(image.begin(), image.begin() + 10)));  // inside data
    EXPECT_TRUE(imageSegments(Bytes{}));
}

// flashMismatch returns nullopt when the flash matches the image, and otherwise one message. The
// messages name image bytes never written, a byte that differs, or written bytes outside every
// segment. A 3-byte image is shorter than a header, so it gives a message too.
TEST(FlashMismatch, NamesMissingStrayAndDifferentBytes) {
    const Bytes image = segment(0x100, {1, 2, 3, 4});
    FlashMemory flash;
    EXPECT_EQ(flashMismatch(flash, image), "missing 4 bytes at 0x00000100");
    flash.write(0x100, Bytes{1, 2, 3, 4});
    EXPECT_EQ(flashMismatch(flash, image), std::nullopt);
    flash.write(0x102, Bytes{9});
    EXPECT_EQ(flashMismatch(flash, image), "byte at 0x00000102 differs");
    flash.write(0x102, Bytes{3});
    flash.write(0x200, Bytes{0});
    EXPECT_EQ(flashMismatch(flash, image), "stray 1 bytes at 0x00000200");
    EXPECT_TRUE(flashMismatch(FlashMemory{}, Bytes{0, 0, 1}).has_value());
}

// The tracker starts in the window given by the high half (0x0002 and 0xFF00 give 0x2FF00). A
// block ending at 0x08010100 makes low 0x0100 land there in the next window, low 0x0000 after a
// block ending at 0x100 moves to 0x10000, and a forward jump to 0xC000 stays in window 0.
TEST(LowAddressTracker, RebuildsFullAddressesFromLow16Bits) {
    struct Step {
        std::uint16_t low;
        std::uint32_t length;
        std::uint32_t expected;
    };
    const struct {
        const char* name;
        std::uint16_t high;
        std::vector<Step> steps;
    } cases[] = {
        {"ascending in one window", 0x0800, {{0x0000, 0x700, 0x08000000}, {0x0700, 0x700, 0x08000700}}},
        {"block crossing into the next window", 0x0800, {{0xFF00, 0x200, 0x0800FF00}, {0x0100, 0x10, 0x08010100}}},
        {"gap of more than half a window", 0, {{0x0000, 0x10, 0x0}, {0xC000, 0x10, 0xC000}}},
        {"gap of nearly a whole window", 0x0800, {{0xFFC0, 0xC0, 0x0800FFC0}, {0x0000, 0x40, 0x08020000}}},
        {"same low bits a window later", 0, {{0x0000, 0x100, 0x0}, {0x0000, 0x10, 0x10000}}},
        {"first block at the window's end", 0x0002, {{0xFF00, 0x10, 0x2FF00}}},
    };
    for (const auto& c : cases) {
        LowAddressTracker tracker(c.high);
        for (const Step& step : c.steps) {
            const std::uint32_t placed = tracker.place(step.low);
            EXPECT_EQ(placed, step.expected) << c.name;
            // advance is given the end address of the block just placed, and the next place uses
            // it.
            tracker.advance(placed + step.length);
        }
    }
}

}  // namespace
}  // namespace tarvik::sim
