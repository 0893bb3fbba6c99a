/*
 * Tests the segment image helpers. padAndCheckSegments pads each segment's data in place with 0xFF
 * up to a multiple of the alignment. It refuses empty, overflowing or overlapping segments with a
 * message that names the segment. serializeImage writes each segment as a big-endian 32-bit
 * address, a big-endian 32-bit length and the data. splitImage reads that layout back into
 * summaries of address, length and sum.
 */
#include "image.h"

#include <gtest/gtest.h>

namespace tarvik::pack {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Image, PaddingFillsWithFFAndTheSerializedHeadersAreBigEndian) {
    std::vector<Segment> segments{{0x08000000, Bytes{1, 2, 3}, "a"}, {0x00001234, Bytes{4, 5, 6, 7}, "b"}};
    std::string error;
    ASSERT_TRUE(padAndCheckSegments(segments, 4, error)) << error;
    // The three bytes of segment a become 1, 2, 3, 0xFF, and its length field says 4, so the
    // header counts the padded length. Segments come out in list order, not address order.
    EXPECT_EQ(serializeImage(segments), (Bytes{0x08, 0, 0,    0,    0, 0, 0, 4, 1, 2, 3, 0xFF,  //
                                               0,    0, 0x12, 0x34, 0, 0, 0, 4, 4, 5, 6, 7}));
}

TEST(Image, RefusesEmptyOverflowingAndOverlappingSegments) {
    struct Case {
        std::vector<Segment> segments;
        std::uint32_t align;
        std::string expected;
    };
    // Overflow counts padded bytes: one byte at 0xFFFFFFF0 padded to 64 would end past 2^32, so
    // the message quotes 64. In the overlap case b is listed first, yet the message names b
    // against the range of a, 0xFC to 0x100 inclusive.
    const Case cases[] = {
        {{{0, Bytes{}, "empty.bin"}}, 1, "empty.bin: no data"},
        {{{0xFFFFFFFE, Bytes{1, 2, 3}, "top.bin"}},
         1,
         "top.bin: address overflow: 3 bytes at 0xFFFFFFFE go past the 32-bit address space"},
        {{{0xFFFFFFF0, Bytes{1}, "top.bin"}},
         64,
         "top.bin: address overflow: 64 bytes at 0xFFFFFFF0 go past the 32-bit address space"},
        {{{0x100, Bytes(8), "b"}, {0x0FC, Bytes(5), "a"}},
         1,
         "b: data at 0x00000100 overlaps a (0x000000FC to 0x00000100)"},
        // The bytes do not touch, but the padding of the first would overwrite the second.
        {{{0x000, Bytes(100), "a"}, {0x070, Bytes(4), "b"}},
         64,
         "b: data at 0x00000070 overlaps a (0x00000000 to 0x0000007F, padded to a multiple of 64 bytes)"},
    };
    // Each case is copied because padAndCheckSegments pads the vector in place and cases is const.
    for (auto c : cases) {
        std::string error;
        EXPECT_FALSE(padAndCheckSegments(c.segments, c.align, error)) << c.expected;
        EXPECT_EQ(error, c.expected);
    }
    // 16 bytes at 0x10 end at 0x1F, already a multiple of 16, so b at 0x20 only touches a and is
    // accepted.
    std::vector<Segment> adjacent{{0x10, Bytes(16), "a"}, {0x20, Bytes(1), "b"}};
    std::string error;
    EXPECT_TRUE(padAndCheckSegments(adjacent, 16, error)) << error;
}

TEST(Image, SplitReadsWhatSerializeWroteAndStopsAtAShortSegment) {
    // These segments are serialized without padding, and the empty data of b gives a zero-length
    // header that splitImage accepts.
    std::vector<Segment> segments{{0x10, Bytes{0xFF, 0xFF, 0x02}, "a"}, {0x20000, Bytes{}, "b"}, {0x30, Bytes{9}, "c"}};
    std::vector<SegmentSummary> summary;
    std::string error;
    ASSERT_TRUE(splitImage(serializeImage(segments), summary, error)) << error;
    ASSERT_EQ(summary.size(), 3u);
    EXPECT_EQ(summary[0].address, 0x10u);
    EXPECT_EQ(summary[0].length, 3u);
    // 0xFF + 0xFF + 0x02 = 0x200.
    EXPECT_EQ(summary[0].sum, 0x200);  // a 16-bit sum, not an 8-bit one
    EXPECT_EQ(summary[1].length, 0u);
    EXPECT_EQ(summary[2].sum, 9);

    Bytes image = serializeImage(segments);
    // Dropping the last byte leaves segment 3 one data byte short, while the two complete segments
    // before it stay in summary.
    image.pop_back();
    EXPECT_FALSE(splitImage(image, summary, error));
    EXPECT_EQ(error, "segment 3 at 0x00000030 announces 1 bytes but only 0 follow");
    EXPECT_EQ(summary.size(), 2u);

    // Fewer than the 8 bytes of one header is its own error.
    EXPECT_FALSE(splitImage(Bytes{0, 0, 0}, summary, error));
    EXPECT_EQ(error, "image ends with 3 bytes that are too few for a segment header");

    // A length near 4 GiB must not wrap the bounds check.
    EXPECT_FALSE(splitImage(Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}, summary, error));
}

}  // namespace
}  // namespace tarvik::pack
