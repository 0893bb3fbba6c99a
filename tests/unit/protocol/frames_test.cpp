#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace tarvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FrameCase {
    std::string name;
    Bytes built;
    Bytes expected;
};

Bytes blockData() {
    return {0x10, 0x20, 0x30};
}

Bytes writeBlock(std::uint16_t address, const Bytes& data) {
    Bytes out;
    EXPECT_TRUE(writeWriteBlockFrame(out, address, data));
    return out;
}

TEST(Frames, EveryCommandIsByteExact) {
    const std::vector<FrameCase> cases = {
        {"serial EnterBoot", serialEnterBootFrame(), {0x55, 0xFF, 0x00, 0x00, 0x00, 0xFF}},
        {"serial Finish", serialFinishFrame(), {0x55, 0xFF, 0x04, 0x00, 0x00, 0x03}},
        {"serial SetSpeed 9", serialSetSpeedFrame(9), {0x55, 0xFF, 0x05, 0x00, 0x01, 0x09, 0x0E}},
        {"serial Handshake 0x1234", serialHandshakeFrame(0x1234), {0x55, 0xFF, 0x01, 0x00, 0x02, 0x12, 0x34, 0x48}},
        {"serial ReadBlock", serialReadBlockFrame(0x8000, 0x0010),
         {0x55, 0xFF, 0x03, 0x00, 0x04, 0x80, 0x00, 0x00, 0x10, 0x96}},
        // FF+02+00+05+AB+CD+10+20+30 = 0x2DE
        {"serial WriteBlock", writeBlock(0xABCD, blockData()),
         {0x55, 0xFF, 0x02, 0x00, 0x05, 0xAB, 0xCD, 0x10, 0x20, 0x30, 0xDE}},
        {"serial empty WriteBlock", writeBlock(0x0100, {}), {0x55, 0xFF, 0x02, 0x00, 0x02, 0x01, 0x00, 0x04}},
        {"serial answer of length 0", buildSerialFrame(0x04, {}, kDeviceSync), {0xAA, 0xFF, 0x04, 0x00, 0x00, 0x03}},
        {"HID EnterBoot", hidEnterBootFrame(), {0x55, 0xFF, 0x00, 0x00}},
        {"HID Handshake", hidHandshakeFrame(0x1234), {0x55, 0xFF, 0x01, 0x02, 0x12, 0x34}},
        {"HID BeginSegment", hidBeginSegmentFrame(0x8000, 0x0400), {0x55, 0xFF, 0x02, 0x04, 0x80, 0x00, 0x04, 0x00}},
        {"HID EndOfData", hidEndOfDataFrame(), {0x55, 0xFF, 0x04, 0x00}},
        {"HID Complete", hidCompleteFrame(1), {0x55, 0xFF, 0x05, 0x01, 0x01}},
    };
    for (const FrameCase& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
}

TEST(Frames, BlockLengthFieldIsSixteenBitsAndBlocksAreBounded) {
    const Bytes full(kMaxBlockData, 0x01);
    const Bytes frame = writeBlock(0, full);
    ASSERT_EQ(frame.size(), kSerialFrameOverhead + 2 + kMaxBlockData);
    EXPECT_EQ(frame[3], 0x07);  // 1794 = 0x0702
    EXPECT_EQ(frame[4], 0x02);
    EXPECT_EQ(frame.back(), serialChecksum(std::span<const std::uint8_t>(frame).subspan(1, frame.size() - 2)));

    Bytes out{1, 2, 3};
    EXPECT_FALSE(writeWriteBlockFrame(out, 0, Bytes(kMaxBlockData + 1, 0)));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(buildHidFrame(0x01, Bytes(256, 0)).empty());
    EXPECT_EQ(buildHidFrame(0x01, Bytes(255, 0)).size(), 259U);
    EXPECT_TRUE(buildSerialFrame(0x02, Bytes(0x10000, 0)).empty());
}

TEST(Frames, SelectionOutsideTheTableFallsBackToIndexOne) {
    const std::vector<std::pair<int, std::uint8_t>> cases = {
        {0, 0}, {9, 9}, {12, 12}, {13, 1}, {100, 1}, {-1, 1}, {INT_MIN, 1}, {INT_MAX, 1},
    };
    for (const auto& [selection, index] : cases) {
        EXPECT_EQ(baudIndexFor(selection), index) << selection;
    }
    EXPECT_EQ(baudRates[baudIndexFor(13)], 2400U);
}

TEST(Frames, HandshakeAnswerWrapsToSixteenBits) {
    struct Case {
        std::uint16_t challenge;
        HandshakeKey key;
        std::uint16_t answer;
    };
    const std::vector<Case> cases = {
        {0, {0x1234, 0x5678}, 0x5678},
        {1, {0x1234, 0x5678}, 0x68AC},
        {0x7FFF, {0xFFFF, 0xFFFF}, static_cast<std::uint16_t>((0x7FFFU * 0xFFFFU + 0xFFFFU) & 0xFFFF)},
        {0x1234, {3, 0}, 0x369C},
        {0x7000, {0x0010, 0x0001}, 0x0001},  // 0x70000 + 1 keeps only the low 16 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handshakeAnswer(c.challenge, c.key), c.answer) << c.challenge;
    }
}

TEST(Frames, ChallengesStayBelow0x8000) {
    ChallengeSource source = makeTimeSeededChallengeSource();
    bool sawHighHalf = false;
    for (int i = 0; i < 10000; ++i) {
        const std::uint16_t c = source();
        ASSERT_LE(c, 0x7FFF);
        sawHighHalf = sawHighHalf || c >= 0x4000;
    }
    EXPECT_TRUE(sawHighHalf);
}

}  // namespace
}  // namespace tarvik
