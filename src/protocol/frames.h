#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/run_event.h"

// The bytes of the boot-loader protocol on both carriers. Multi-byte fields are big-endian.

namespace tarvik {

// The transfer speeds a serial upgrade can switch to; SetSpeed sends the index.
inline constexpr std::array<std::uint32_t, 13> baudRates{1200,  2400,  4800,   9600,   14400,  19200,  28800,
                                                         38400, 57600, 115200, 460800, 750000, 1000000};

// The speed the serial boot loader listens at for its wake bytes and the handshake.
inline constexpr std::uint32_t kBootLoaderBaudRate = 4800;

// The baudRates index for a rate-list selection: 0..12 as is, anything else (no selection, a
// stale setting) 1, so the device is always sent an index it knows.
std::uint8_t baudIndexFor(int selection);

// Low 8 bits of the plain sum. A serial frame's checksum covers the 0xFF through the last payload
// byte; the caller passes exactly that range.
std::uint8_t serialChecksum(std::span<const std::uint8_t> bytes);

// The answer a genuine boot loader gives to `challenge`: (challenge * M + A) mod 65536.
std::uint16_t handshakeAnswer(std::uint16_t challenge, HandshakeKey key);

// A challenge source drawing 0..32767 from a generator seeded with the calendar time in seconds.
// Each source has its own generator, so it may be used from the run's threads without races on
// shared state (the run calls it under its own lock).
ChallengeSource makeTimeSeededChallengeSource();

namespace command {
// 0x02, 0x04 and 0x05 mean different things on the two carriers; both names are given.
constexpr std::uint8_t EnterBoot = 0x00, Handshake = 0x01, WriteBlock = 0x02, BeginSegment = 0x02,
                       ReadBlock = 0x03, Finish = 0x04, EndOfData = 0x04, SetSpeed = 0x05, Complete = 0x05;
}  // namespace command

inline constexpr std::uint8_t kHostSync = 0x55, kDeviceSync = 0xAA, kSync2 = 0xFF, kWakeByte = 0x5A,
                              kWakeReply = 0xA5;

// Serial frames: sync, 0xFF, code, 16-bit length, payload, checksum.
inline constexpr std::size_t kSerialFrameOverhead = 6;
// The largest data part of one WriteBlock.
inline constexpr std::size_t kMaxBlockData = 1792;
// The received frame buffer holds the 0xFF through the checksum, so answers carry at most 130
// payload bytes.
inline constexpr std::size_t kRxFrameCapacity = 135;
inline constexpr std::size_t kMaxAnswerPayload = kRxFrameCapacity - 5;

// Replaces the content of `out` with one serial frame whose payload is `head` followed by `tail`
// (a block's address and its data need not be joined first). `out` keeps its capacity, so a run
// that reuses one buffer does not allocate per frame. False, with `out` empty, when the payload
// does not fit the 16-bit length field.
[[nodiscard]] bool writeSerialFrame(std::vector<std::uint8_t>& out, std::uint8_t sync, std::uint8_t code,
                                    std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail = {});

// 55 FF code Lh Ll payload ck (or AA ... for a device's answer). Empty when the payload does not
// fit the length field.
std::vector<std::uint8_t> buildSerialFrame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                           std::uint8_t sync = kHostSync);

std::vector<std::uint8_t> serialEnterBootFrame();
std::vector<std::uint8_t> serialHandshakeFrame(std::uint16_t challenge);
std::vector<std::uint8_t> serialSetSpeedFrame(std::uint8_t index);
std::vector<std::uint8_t> serialReadBlockFrame(std::uint16_t address, std::uint16_t count);
std::vector<std::uint8_t> serialFinishFrame();
// Builds into a buffer the caller keeps: blocks are sent many times per run. False, with `out`
// empty, when `data` exceeds kMaxBlockData.
[[nodiscard]] bool writeWriteBlockFrame(std::vector<std::uint8_t>& out, std::uint16_t address,
                                        std::span<const std::uint8_t> data);

// HID frames, without the report id: sync, 0xFF, code, 8-bit length, payload.
inline constexpr std::size_t kHidFrameOverhead = 4;

// 55 FF code len payload (or AA ... for a device's answer). Empty when the payload does not fit
// the 8-bit length field.
std::vector<std::uint8_t> buildHidFrame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                        std::uint8_t sync = kHostSync);

std::vector<std::uint8_t> hidEnterBootFrame();
std::vector<std::uint8_t> hidHandshakeFrame(std::uint16_t challenge);
std::vector<std::uint8_t> hidBeginSegmentFrame(std::uint16_t address, std::uint16_t length);
std::vector<std::uint8_t> hidEndOfDataFrame();
std::vector<std::uint8_t> hidCompleteFrame(std::uint8_t singleRun);

}  // namespace tarvik
