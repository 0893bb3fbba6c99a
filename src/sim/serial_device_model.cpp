/*
 * Models a serial device that runs its application at appBaudRate until an EnterBoot frame, then
 * its boot loader at kBootLoaderBaudRate. Receive checks each chunk's line rate against the
 * device's current rate and feeds matching bytes one at a time to a frame parser: sync, second
 * sync, code, 16-bit length, payload, checksum. onFrame verifies the checksum, dispatches by mode
 * and applies the per-frame faults before bootLoaderFrame handles Handshake, SetSpeed, WriteBlock
 * and Finish. Blocks go into FlashMemory with a running 16-bit sum, and answers leave through the
 * Transmit callback.
 */
#include "sim/serial_device_model.h"

#include <algorithm>
#include <array>
#include <utility>

#include "protocol/frames.h"

namespace tarvik::sim {

namespace {

// The largest payload the boot loader's receive buffer takes: a WriteBlock's address and data.
constexpr std::size_t kMaxHostPayload = 2 + kMaxBlockData;

std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::array<std::uint8_t, 2> toBigEndian16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

}  // namespace

// Rates match when they differ by at most b/50, 2% of b: with b = 115200 up to 2304 is accepted,
// so 117000 matches and 118000 does not. The product is taken in 64 bits so it cannot overflow.
bool sameLineRate(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t difference = a > b ? a - b : b - a;
    return difference * 50 <= b;
}

SerialDeviceModel::SerialDeviceModel(SerialDeviceConfig configIn)
    : config(std::move(configIn)), addresses(config.addressHigh) {
    // The body holds the payload plus its checksum byte; PowerCycle sets the starting mode and
    // rate.
    body.reserve(kMaxHostPayload + 1);
    PowerCycle();
}

void SerialDeviceModel::SetTransmit(Transmit transmitIn) {
    transmit = std::move(transmitIn);
}

// Resets only the parser, mode and rate; flash, counters, sum and the last block stay.
void SerialDeviceModel::PowerCycle() {
    parse = Parse::Hunting;
    if (config.startInBootLoader) {
        deviceMode = SerialDeviceMode::BootLoader;
        rate = kBootLoaderBaudRate;
    } else {
        deviceMode = SerialDeviceMode::Application;
        rate = config.appBaudRate;
    }
}

void SerialDeviceModel::Receive(std::span<const std::uint8_t> bytes, std::uint32_t lineRate) {
    for (std::uint8_t byte : bytes) {
        // An answer may have moved the device to another speed or unplugged it; the rest of the
        // chunk still comes at the speed the chunk was sent at.
        if (deviceMode == SerialDeviceMode::Unplugged) {
            return;
        }
        // A byte at the wrong speed is lost and restarts the hunt, so a frame partly sent at the
        // wrong speed is dropped.
        if (!sameLineRate(lineRate, rate)) {
            ++count.garbledBytes;
            parse = Parse::Hunting;
            continue;
        }
        receiveByte(byte);
    }
}

void SerialDeviceModel::receiveByte(std::uint8_t byte) {
    switch (parse) {
    case Parse::Hunting:
        if (byte == kHostSync) {
            parse = Parse::Sync2;
        } else if (byte == kWakeByte && deviceMode == SerialDeviceMode::BootLoader) {
            ++count.wakeBytes;
            if (!config.faults.neverWakes) {
                ++count.wakeReplies;
                const std::uint8_t reply = kWakeReply;
                send(std::span(&reply, 1));
            }
        }
        return;
    case Parse::Sync2:
        parse = byte == kSync2 ? Parse::Code : Parse::Hunting;
        return;
    case Parse::Code:
        code = byte;
        parse = Parse::LengthHigh;
        return;
    case Parse::LengthHigh:
        length = std::size_t{byte} << 8;
        parse = Parse::LengthLow;
        return;
    case Parse::LengthLow:
        length |= byte;
        // An oversized length is rejected before any body byte; the bytes that follow are then
        // hunted through as noise.
        if (length > kMaxHostPayload) {
            ++count.oversizedFrames;
            parse = Parse::Hunting;
            return;
        }
        body.clear();
        parse = Parse::Body;
        return;
    case Parse::Body:
        body.push_back(byte);
        // The body ends with the checksum byte, so the frame is complete after length + 1 bytes.
        if (body.size() == length + 1) {
            parse = Parse::Hunting;
            onFrame();
        }
        return;
    }
}

void SerialDeviceModel::onFrame() {
    const std::array<std::uint8_t, 4> head{kSync2, code, static_cast<std::uint8_t>(length >> 8),
                                           static_cast<std::uint8_t>(length & 0xFF)};
    // The checksum covers the second sync byte, code, length and payload, not the first sync byte,
    // and must equal the byte after the payload.
    const std::uint8_t checksum = static_cast<std::uint8_t>(
        serialChecksum(head) + serialChecksum(std::span(body).first(length)));
    if (checksum != body.back()) {
        ++count.badChecksums;
        return;
    }
    // The application answers nothing; only an EnterBoot with an empty payload moves it to the
    // boot loader.
    if (deviceMode == SerialDeviceMode::Application) {
        if (code == command::EnterBoot && length == 0) {
            startBootLoader();
        } else {
            ++count.ignoredFrames;
        }
        return;
    }
    // Only boot loader frames with a good checksum are numbered, from 1; the fault sets and
    // unplugAtFrame refer to this count.
    const std::uint32_t number = ++count.frames;
    if (number == config.faults.unplugAtFrame) {
        deviceMode = SerialDeviceMode::Unplugged;
        return;
    }
    if (config.faults.silentFrames.contains(number)) {
        return;
    }
    // Set for each frame, so the corrupted checksum hits only this frame's answers.
    answerBadChecksum = config.faults.badChecksumAnswers.contains(number);
    bootLoaderFrame();
}

void SerialDeviceModel::startBootLoader() {
    ++count.enterBoots;
    deviceMode = SerialDeviceMode::BootLoader;
    rate = kBootLoaderBaudRate;
}

void SerialDeviceModel::bootLoaderFrame() {
    const auto payload = std::span<const std::uint8_t>(body).first(length);
    switch (code) {
    case command::Handshake: {
        if (length != 2) {
            break;
        }
        ++count.handshakes;
        // A new session: the running sum and the address window start afresh.
        sum = 0;
        haveLastBlock = false;
        addresses.reset(config.addressHigh);
        std::uint16_t reply = handshakeAnswer(bigEndian16(payload), config.key);
        if (config.faults.wrongHandshakeAnswer) {
            reply = static_cast<std::uint16_t>(reply + 1);
        }
        answer(command::Handshake, toBigEndian16(reply));
        return;
    }
    case command::SetSpeed: {
        if (length != 1) {
            break;
        }
        // The payload indexes baudRates; an index past its end is answered with status 0 and the
        // rate stays.
        const bool known = payload[0] < baudRates.size();
        const std::uint8_t status = known ? 1 : 0;
        // The answer goes out at the old speed; only then does the device switch.
        answer(command::SetSpeed, std::span(&status, 1));
        if (known) {
            ++count.speedChanges;
            rate = baudRates[payload[0]];
        }
        return;
    }
    case command::WriteBlock:
        // Too short to carry an address, so it falls through to ignoredFrames unanswered.
        if (length < 2) {
            break;
        }
        onWriteBlock(payload);
        return;
    case command::Finish:
        ++count.finishes;
        answer(command::Finish, {});
        // Finish returns the device to its application at appBaudRate; the flash keeps its
        // content.
        deviceMode = SerialDeviceMode::Application;
        rate = config.appBaudRate;
        return;
    default:
        break;
    }
    ++count.ignoredFrames;
}

void SerialDeviceModel::onWriteBlock(std::span<const std::uint8_t> payload) {
    // Numbered over stored and refused blocks; a refusal reports the current sum and stores
    // nothing.
    const std::uint32_t blockNumber = count.blocksStored + count.blocksRefused + 1;
    if (config.faults.refusedBlocks.contains(blockNumber)) {
        ++count.blocksRefused;
        const std::array<std::uint8_t, 3> refusal{0, static_cast<std::uint8_t>(sum >> 8),
                                                  static_cast<std::uint8_t>(sum & 0xFF)};
        answer(command::WriteBlock, refusal);
        return;
    }
    const std::uint16_t low = bigEndian16(payload);
    const auto data = payload.subspan(2);
    // The host resends a block unchanged when no good answer came back, so the device may have
    // stored it already: it goes to the same place and is not added to the running sum twice.
    const bool resend = haveLastBlock && low == static_cast<std::uint16_t>(lastBlockAddress) &&
                        std::ranges::equal(data, lastBlockData);
    const std::uint32_t address = resend ? lastBlockAddress : addresses.place(low);
    if (resend) {
        ++count.resentBlocks;
        sum = sumBeforeLastBlock;
    }
    sumBeforeLastBlock = sum;
    lastBlockAddress = address;
    lastBlockData.assign(data.begin(), data.end());
    haveLastBlock = true;
    for (std::uint8_t byte : data) {
        sum = static_cast<std::uint16_t>(sum + byte);
    }
    memory.write(address, data);
    addresses.advance(address + static_cast<std::uint32_t>(data.size()));
    ++count.blocksStored;
    std::uint16_t reported = sum;
    // Only the reported value is off by one; the running sum stays right for later blocks.
    if (config.faults.wrongSumBlocks.contains(blockNumber)) {
        reported = static_cast<std::uint16_t>(reported + 1);
    }
    const std::array<std::uint8_t, 3> accepted{1, static_cast<std::uint8_t>(reported >> 8),
                                               static_cast<std::uint8_t>(reported & 0xFF)};
    answer(command::WriteBlock, accepted);
}

void SerialDeviceModel::answer(std::uint8_t answerCode, std::span<const std::uint8_t> payload) {
    // When writeSerialFrame returns false, nothing is sent.
    if (!writeSerialFrame(frameOut, kDeviceSync, answerCode, payload)) {
        return;
    }
    if (answerBadChecksum) {
        frameOut.back() = static_cast<std::uint8_t>(frameOut.back() + 1);
    }
    send(frameOut);
}

void SerialDeviceModel::send(std::span<const std::uint8_t> bytes) {
    // Without a callback the bytes are dropped.
    if (transmit) {
        transmit(bytes);
    }
}

}  // namespace tarvik::sim
