#pragma once

#include <cstdint>
#include <vector>

// The frames of docs/protocol.md as the conformance kit builds and reads them. This repeats what
// src/protocol does on purpose: the kit is written from the page alone, so that a layout both the
// host and a device got wrong the same way cannot pass (a duplicate-code check will point here).
namespace tarvik::conform {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kHostSync = 0x55, kDeviceSync = 0xAA, kWake = 0x5A, kWakeReply = 0xA5;
inline constexpr std::uint8_t kEnterBoot = 0x00, kHandshake = 0x01, kWriteBlock = 0x02, kFinish = 0x04,
                              kSetSpeed = 0x05;
inline constexpr std::size_t kLargestBlock = 1792;
inline constexpr std::uint32_t kWakeRate = 4800;
inline constexpr std::uint32_t kSpeeds[13] = {1200,  2400,  4800,   9600,   14400,  19200, 28800,
                                              38400, 57600, 115200, 460800, 750000, 1000000};

// sync FF code Lh Ll payload sum; the sum covers the FF through the payload.
Bytes serialFrame(std::uint8_t code, const Bytes& payload, std::uint8_t sync = kHostSync);
Bytes blockFrame(std::uint16_t address, const Bytes& data);
std::uint16_t dataSum(const Bytes& data, std::uint16_t start = 0);

// A device frame read off the line.
struct Answer {
    std::uint8_t code = 0;
    Bytes payload;
};

// Finds device frames in the bytes a device sent: hunts for AA FF, drops frames whose sum is
// wrong. Lone A5 bytes outside frames are counted.
class AnswerReader {
public:
    void feed(const std::uint8_t* bytes, std::size_t count);
    bool takeAnswer(Answer& out);
    std::size_t takeWakeReplies();

private:
    enum class Step { Hunt, Sync2, Code, LengthHigh, LengthLow, Body };
    Step step_ = Step::Hunt;
    Answer building_;
    std::size_t length_ = 0;
    std::uint8_t sum_ = 0;
    std::vector<Answer> answers_;
    std::size_t wakeReplies_ = 0;
};

}  // namespace tarvik::conform
