#include "protocol/frames.h"

#include <ctime>
#include <memory>
#include <random>

namespace tarvik {

namespace {

std::array<std::uint8_t, 2> bigEndian16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

}  // namespace

std::uint8_t baudIndexFor(int selection) {
    if (selection < 0 || selection >= static_cast<int>(baudRates.size())) {
        return 1;
    }
    return static_cast<std::uint8_t>(selection);
}

std::uint8_t serialChecksum(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    return sum;
}

std::uint16_t handshakeAnswer(std::uint16_t challenge, HandshakeKey key) {
    const std::uint32_t product = static_cast<std::uint32_t>(challenge) * key.multiplier + key.addend;
    return static_cast<std::uint16_t>(product & 0xFFFF);
}

ChallengeSource makeTimeSeededChallengeSource() {
    auto engine = std::make_shared<std::minstd_rand>(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    return [engine]() {
        std::uniform_int_distribution<int> draw(0, 0x7FFF);
        return static_cast<std::uint16_t>(draw(*engine));
    };
}

bool writeSerialFrame(std::vector<std::uint8_t>& out, std::uint8_t sync, std::uint8_t code,
                      std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
    out.clear();
    const std::size_t length = head.size() + tail.size();
    if (length > 0xFFFF) {
        return false;
    }
    out.reserve(kSerialFrameOverhead + length);
    out.push_back(sync);
    out.push_back(kSync2);
    out.push_back(code);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), tail.begin(), tail.end());
    out.push_back(serialChecksum(std::span<const std::uint8_t>(out).subspan(1)));
    return true;
}

std::vector<std::uint8_t> buildSerialFrame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                           std::uint8_t sync) {
    std::vector<std::uint8_t> frame;
    if (!writeSerialFrame(frame, sync, code, payload)) {
        return {};
    }
    return frame;
}

std::vector<std::uint8_t> serialEnterBootFrame() {
    return buildSerialFrame(command::EnterBoot, {});
}

std::vector<std::uint8_t> serialHandshakeFrame(std::uint16_t challenge) {
    return buildSerialFrame(command::Handshake, bigEndian16(challenge));
}

std::vector<std::uint8_t> serialSetSpeedFrame(std::uint8_t index) {
    const std::array<std::uint8_t, 1> payload{index};
    return buildSerialFrame(command::SetSpeed, payload);
}

std::vector<std::uint8_t> serialReadBlockFrame(std::uint16_t address, std::uint16_t count) {
    const auto a = bigEndian16(address);
    const auto n = bigEndian16(count);
    const std::array<std::uint8_t, 4> payload{a[0], a[1], n[0], n[1]};
    return buildSerialFrame(command::ReadBlock, payload);
}

std::vector<std::uint8_t> serialFinishFrame() {
    return buildSerialFrame(command::Finish, {});
}

bool writeWriteBlockFrame(std::vector<std::uint8_t>& out, std::uint16_t address,
                          std::span<const std::uint8_t> data) {
    if (data.size() > kMaxBlockData) {
        out.clear();
        return false;
    }
    return writeSerialFrame(out, kHostSync, command::WriteBlock, bigEndian16(address), data);
}

std::vector<std::uint8_t> buildHidFrame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                        std::uint8_t sync) {
    if (payload.size() > 0xFF) {
        return {};
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(kHidFrameOverhead + payload.size());
    frame.push_back(sync);
    frame.push_back(kSync2);
    frame.push_back(code);
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> hidEnterBootFrame() {
    return buildHidFrame(command::EnterBoot, {});
}

std::vector<std::uint8_t> hidHandshakeFrame(std::uint16_t challenge) {
    return buildHidFrame(command::Handshake, bigEndian16(challenge));
}

std::vector<std::uint8_t> hidBeginSegmentFrame(std::uint16_t address, std::uint16_t length) {
    const auto a = bigEndian16(address);
    const auto n = bigEndian16(length);
    const std::array<std::uint8_t, 4> payload{a[0], a[1], n[0], n[1]};
    return buildHidFrame(command::BeginSegment, payload);
}

std::vector<std::uint8_t> hidEndOfDataFrame() {
    return buildHidFrame(command::EndOfData, {});
}

std::vector<std::uint8_t> hidCompleteFrame(std::uint8_t singleRun) {
    const std::array<std::uint8_t, 1> payload{singleRun};
    return buildHidFrame(command::Complete, payload);
}

}  // namespace tarvik
