#include "protocol/serial_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes answer(std::uint8_t code, const Bytes& payload) {
    return buildSerialFrame(code, payload, kDeviceSync);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes corrupt(Bytes frame) {
    frame.back() = static_cast<std::uint8_t>(frame.back() + 1);
    return frame;
}

// Feeds `chunks` and writes what the parser reported, one word per event: "sync" or
// "code:payload" in hex.
std::string parse(SerialFrameParser& parser, const std::vector<Bytes>& chunks) {
    std::string out;
    for (const Bytes& chunk : chunks) {
        parser.FeedChunk(chunk, [&](SerialFrameParser::Result r) {
            if (!out.empty()) {
                out += ' ';
            }
            if (r == SerialFrameParser::Result::LoneByte) {
                out += "sync";
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%02X", parser.code());
                out += buf;
                out += ':';
                for (std::uint8_t b : parser.payload()) {
                    std::snprintf(buf, sizeof buf, "%02X", b);
                    out += buf;
                }
            }
            return true;
        });
    }
    return out;
}

std::vector<Bytes> byteByByte(const Bytes& stream) {
    std::vector<Bytes> out;
    for (std::uint8_t b : stream) {
        out.push_back({b});
    }
    return out;
}

struct ChunkCase {
    std::string name;
    std::vector<Bytes> chunks;
    std::string expected;
};

TEST(SerialFrameParser, Chunkings) {
    const Bytes hs = answer(0x01, {0x12, 0x34});
    const Bytes block = answer(0x02, {0x01, 0xAB, 0xCD});
    const Bytes fin = answer(0x04, {});
    const Bytes withA5 = answer(0x02, {0xA5, 0xA5, 0xA5});
    Bytes oversized = {0xAA, 0xFF, 0x02, 0x00, 0x83};  // 131 payload bytes announced
    oversized.resize(oversized.size() + 40, 0x00);
    Bytes largest = answer(0x03, Bytes(kMaxAnswerPayload, 0x11));

    const std::vector<ChunkCase> cases = {
        {"one byte at a time", byteByByte(join({hs, block})), "01:1234 02:01ABCD"},
        {"whole frames", {hs, block, fin}, "01:1234 02:01ABCD 04:"},
        {"two frames per chunk", {join({hs, block}), fin}, "01:1234 02:01ABCD 04:"},
        {"frame split across chunks", {Bytes(hs.begin(), hs.begin() + 3), Bytes(hs.begin() + 3, hs.end())}, "01:1234"},
        {"bad checksum drops the rest of its chunk", {join({corrupt(hs), block, fin}), block}, "02:01ABCD"},
        {"bad checksum in its own chunk loses nothing else", {corrupt(hs), block}, "02:01ABCD"},
        {"lone A5 between frames", {join({hs, {kWakeReply}, fin})}, "01:1234 sync 04:"},
        {"A5 inside a frame is data", {withA5}, "02:A5A5A5"},
        {"A5 as a checksum byte is data", {{0xAA, 0xFF, 0x00, 0x00, 0x00, 0xA5}}, ""},
        {"oversized length is dropped and hunting resumes", {join({oversized, hs})}, "01:1234"},
        {"130 payload bytes fit", {largest}, "03:" + std::string(2 * kMaxAnswerPayload, '1')},
        {"noise and a broken sync pair", {{0x00, 0xAA, 0x00, 0xFF, 0x13}, hs}, "01:1234"},
    };
    for (const ChunkCase& c : cases) {
        SerialFrameParser parser;
        EXPECT_EQ(parse(parser, c.chunks), c.expected) << c.name;
    }
}

TEST(SerialFrameParser, ParsesHostFramesForTheDeviceSide) {
    SerialFrameParser parser(kHostSync, kWakeByte);
    const Bytes stream = join({{kWakeByte, kWakeByte}, serialHandshakeFrame(0x0102), {kWakeReply}});
    EXPECT_EQ(parse(parser, {stream}), "sync sync 01:0102");
}

TEST(SerialFrameParser, StopsWhenTheCallerSaysSoAndKeepsItsPlace) {
    SerialFrameParser parser;
    const Bytes hs = answer(0x01, {0x12, 0x34});
    const Bytes stream = join({hs, Bytes(hs.begin(), hs.begin() + 4)});
    int frames = 0;
    parser.FeedChunk(stream, [&](SerialFrameParser::Result) {
        ++frames;
        return false;
    });
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(parser.step(), SerialFrameParser::Step::Hunting);
}

}  // namespace
}  // namespace tarvik
