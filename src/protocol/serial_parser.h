#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/frames.h"

namespace tarvik {

// Extracts frames and lone synchronisation bytes from a serial byte stream that arrives in chunks
// of any size. The host parses the device's answers (sync 0xAA, lone byte 0xA5); a simulated
// device parses the host's frames with the other pair (0x55, 0x5A).
//
// Outside bytes are fed one at a time; nothing is ever stored past the frame buffer: a frame
// announcing more than `maxPayload` bytes (130 for answers, which the host keeps in 135 bytes from
// the 0xFF through the checksum) is dropped on its length field.
class SerialFrameParser {
public:
    enum class Step : std::uint8_t { Hunting, Sync2, Code, LengthHigh, LengthLow, Body };

    enum class Result : std::uint8_t {
        None,         // the byte was consumed; nothing to act on yet
        LoneByte,     // the lone synchronisation byte, seen while hunting
        Frame,        // a whole frame with a good checksum: code() and payload() describe it
        BadChecksum,  // a whole frame whose checksum failed; the caller drops the rest of its chunk
        Oversized,    // a length field over kMaxAnswerPayload; back to hunting
    };

    // A device-side parser passes the size of the largest frame it takes (a block's address and
    // data: 2 + kMaxBlockData).
    explicit SerialFrameParser(std::uint8_t sync = kDeviceSync, std::uint8_t loneByte = kWakeReply,
                               std::size_t maxPayload = kMaxAnswerPayload)
        : sync_(sync), loneByte_(loneByte), maxPayload_(maxPayload), rxFrame_(maxPayload + 5) {}

    Result Push(std::uint8_t byte);

    // Feeds one chunk as the link received it and calls `onEvent(Result)` for each LoneByte and
    // Frame. A bad checksum drops the rest of the chunk: after a corrupted frame the following
    // bytes of the same chunk are not trusted. Stops early when `onEvent` returns false.
    template <typename OnEvent>
    void FeedChunk(std::span<const std::uint8_t> chunk, OnEvent&& onEvent) {
        for (const std::uint8_t byte : chunk) {
            const Result result = Push(byte);
            if (result == Result::BadChecksum) {
                return;
            }
            if ((result == Result::LoneByte || result == Result::Frame) && !onEvent(result)) {
                return;
            }
        }
    }
    void Reset() { step_ = Step::Hunting; }

    Step step() const { return step_; }

    // Valid after Push returned Frame, until the next Push.
    std::uint8_t code() const { return rxFrame_[1]; }
    std::span<const std::uint8_t> payload() const {
        return std::span<const std::uint8_t>(rxFrame_).subspan(4, payloadLength_);
    }

private:
    std::uint8_t sync_;
    std::uint8_t loneByte_;
    std::size_t maxPayload_;
    Step step_ = Step::Hunting;
    // From the 0xFF through the checksum; sized once, never grown.
    std::vector<std::uint8_t> rxFrame_;
    std::size_t stored_ = 0;
    std::size_t remaining_ = 0;
    std::size_t payloadLength_ = 0;
};

}  // namespace tarvik
