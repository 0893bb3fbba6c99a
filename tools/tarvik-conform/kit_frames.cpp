#include "kit_frames.h"

namespace tarvik::conform {

Bytes serialFrame(std::uint8_t code, const Bytes& payload, std::uint8_t sync) {
    Bytes f{sync, 0xFF, code, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i) sum = static_cast<std::uint8_t>(sum + f[i]);
    f.push_back(sum);
    return f;
}

Bytes blockFrame(std::uint16_t address, const Bytes& data) {
    Bytes payload{static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    payload.insert(payload.end(), data.begin(), data.end());
    return serialFrame(kWriteBlock, payload);
}

std::uint16_t dataSum(const Bytes& data, std::uint16_t start) {
    for (const std::uint8_t b : data) start = static_cast<std::uint16_t>(start + b);
    return start;
}

void AnswerReader::feed(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (step_) {
        case Step::Hunt:
            if (b == kDeviceSync) step_ = Step::Sync2;
            else if (b == kWakeReply) ++wakeReplies_;
            break;
        case Step::Sync2:
            step_ = b == 0xFF ? Step::Code : Step::Hunt;
            sum_ = b;
            break;
        case Step::Code:
            building_ = Answer{b, {}};
            sum_ = static_cast<std::uint8_t>(sum_ + b);
            step_ = Step::LengthHigh;
            break;
        case Step::LengthHigh:
            length_ = std::size_t{b} << 8;
            sum_ = static_cast<std::uint8_t>(sum_ + b);
            step_ = Step::LengthLow;
            break;
        case Step::LengthLow:
            length_ |= b;
            sum_ = static_cast<std::uint8_t>(sum_ + b);
            // Answers are short; a long announcement is a frame the kit does not believe.
            step_ = length_ > 130 ? Step::Hunt : Step::Body;
            break;
        case Step::Body:
            if (building_.payload.size() < length_) {
                building_.payload.push_back(b);
                sum_ = static_cast<std::uint8_t>(sum_ + b);
                break;
            }
            step_ = Step::Hunt;
            if (b == sum_) answers_.push_back(building_);
            break;
        }
    }
}

bool AnswerReader::takeAnswer(Answer& out) {
    if (answers_.empty()) return false;
    out = answers_.front();
    answers_.erase(answers_.begin());
    return true;
}

std::size_t AnswerReader::takeWakeReplies() {
    const std::size_t n = wakeReplies_;
    wakeReplies_ = 0;
    return n;
}

}  // namespace tarvik::conform
