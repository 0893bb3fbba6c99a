#include "protocol/serial_parser.h"

namespace tarvik {

SerialFrameParser::Result SerialFrameParser::Push(std::uint8_t byte) {
    switch (step_) {
    case Step::Hunting:
        if (byte == sync_) {
            step_ = Step::Sync2;
        } else if (byte == loneByte_) {
            return Result::LoneByte;
        }
        return Result::None;
    case Step::Sync2:
        if (byte != kSync2) {
            step_ = Step::Hunting;
            return Result::None;
        }
        rxFrame_[0] = byte;
        stored_ = 1;
        step_ = Step::Code;
        return Result::None;
    case Step::Code:
        rxFrame_[stored_++] = byte;
        step_ = Step::LengthHigh;
        return Result::None;
    case Step::LengthHigh:
        rxFrame_[stored_++] = byte;
        payloadLength_ = static_cast<std::size_t>(byte) << 8;
        step_ = Step::LengthLow;
        return Result::None;
    case Step::LengthLow:
        rxFrame_[stored_++] = byte;
        payloadLength_ |= byte;
        if (payloadLength_ > maxPayload_) {
            step_ = Step::Hunting;
            return Result::Oversized;
        }
        remaining_ = payloadLength_ + 1;
        step_ = Step::Body;
        return Result::None;
    case Step::Body:
        rxFrame_[stored_++] = byte;
        if (--remaining_ != 0) {
            return Result::None;
        }
        step_ = Step::Hunting;
        {
            const auto summed = std::span<const std::uint8_t>(rxFrame_).first(stored_ - 1);
            return serialChecksum(summed) == rxFrame_[stored_ - 1] ? Result::Frame : Result::BadChecksum;
        }
    }
    return Result::None;
}

}  // namespace tarvik
