/*
 * Tests parseIntelHex, which turns Intel HEX text into segments of address, data and an origin
 * naming file and line. It joins records that continue one another and returns the segments in
 * address order. It rejects malformed records with a message led by the file name and line.
 * readFixture loads a file from the TARVIK_PACK_FIXTURES directory.
 */
#include "intel_hex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

namespace tarvik::pack {
namespace {

// A file that cannot be opened yields an empty string here rather than a failed assertion.
std::string readFixture(const char* name) {
    std::ifstream in(std::string(TARVIK_PACK_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(IntelHex, FixtureBecomesContiguousSegmentsInAddressOrder) {
    std::vector<Segment> segments;
    std::string error;
    ASSERT_TRUE(parseIntelHex(readFixture("sample.hex"), "sample.hex", segments, error)) << error;
    ASSERT_EQ(segments.size(), 3u);

    // Extended segment address 0x1000 places offset 4 at 0x10004.
    EXPECT_EQ(segments[0].address, 0x00010004u);
    EXPECT_EQ(segments[0].data, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(segments[0].origin, "sample.hex line 6");

    // Two records given high part first join into one segment under the linear base 0x0800.
    std::vector<std::uint8_t> joined(32);
    std::iota(joined.begin(), joined.end(), std::uint8_t{0});
    EXPECT_EQ(segments[1].address, 0x08000000u);
    EXPECT_EQ(segments[1].data, joined);

    EXPECT_EQ(segments[2].address, 0x08000100u);
    EXPECT_EQ(segments[2].data, (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));
}

TEST(IntelHex, ErrorsNameTheLine) {
    const std::string eof = ":00000001FF\n";
    struct Case {
        std::string text;
        std::string expected;
    };
    // A valid data record :03000000010203F7 sums 03+01+02+03 = 0x09 and checks with 0x100 - 0x09 =
    // 0xF7, so 0x78 in the first case is a mismatch. In the overlap case, the second record's two
    // bytes start at 0x0002, inside the first record's 0x0000 to 0x0002. In the overflow case,
    // base 0xFFFF and offset 0xFFFF put the second byte past 0xFFFFFFFF.
    const Case cases[] = {
        {":0300000001020378\n" + eof, "f.hex line 1: checksum mismatch"},
        {"\n0300000001020375\n" + eof, "f.hex line 2: a record must start with ':'"},
        {":030000000102037\n" + eof, "f.hex line 1: odd number of hex digits"},
        {":0300000001020G75\n" + eof, "f.hex line 1: not a hex digit"},
        {":04000000010203F6\n" + eof, "f.hex line 1: byte count 4 does not match the record"},
        {":00000001\n", "f.hex line 1: record too short"},
        {":00000006FA\n" + eof, "f.hex line 1: unknown record type 0x06"},
        {":0100000400FB\n" + eof, "f.hex line 1: extended linear address record needs 2 data bytes"},
        {":03000000010203F7\n", "f.hex: no end-of-file record (the file may be cut short)"},
        {eof + ":03000000010203F7\n", "f.hex line 2: record after the end-of-file record"},
        {":03000000010203F7\n:020002000A0BE7\n" + eof, "f.hex line 2: data overlaps the record on line 1"},
        {":02000004FFFFFC\n:02FFFF000102FD\n" + eof, "f.hex line 2: address overflow beyond 0xFFFFFFFF"},
    };
    for (const auto& c : cases) {
        std::vector<Segment> segments;
        std::string error;
        // Each case gets a fresh segment vector and error string.
        EXPECT_FALSE(parseIntelHex(c.text, "f.hex", segments, error)) << c.text;
        EXPECT_EQ(error, c.expected) << c.text;
    }
}

TEST(IntelHex, RecordEndingExactlyAtTheTopOfTheAddressSpaceIsAccepted) {
    std::vector<Segment> segments;
    std::string error;
    // Base 0xFFFF and offset 0xFFFE put the two bytes at 0xFFFFFFFE and 0xFFFFFFFF, ending exactly
    // at 2^32, which the overflow check allows.
    ASSERT_TRUE(parseIntelHex(":02000004FFFFFC\n:02FFFE000102FE\n:00000001FF", "f.hex", segments, error)) << error;
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].address, 0xFFFFFFFEu);
}

}  // namespace
}  // namespace tarvik::pack
