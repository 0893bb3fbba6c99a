#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <vector>

#include "protocol/run_event.h"
#include "sim/flash_memory.h"

namespace tarvik::sim {

// Faults a simulated serial device can be told to show. Frame numbers count the well-formed frames
// (checksum correct) the boot loader receives, from 1, resends included; block numbers count the
// WriteBlock frames among them the same way.
struct SerialDeviceFaults {
    // These frames are lost on the way in: not acted on, not answered.
    std::set<std::uint32_t> silentFrames;
    // These frames are acted on, but their answer goes out with a wrong checksum.
    std::set<std::uint32_t> badChecksumAnswers;
    bool wrongHandshakeAnswer = false;
    // These blocks are answered with status 0 and not stored.
    std::set<std::uint32_t> refusedBlocks;
    // These blocks are stored, but the answer carries a running sum that is off by one.
    std::set<std::uint32_t> wrongSumBlocks;
    // The boot loader never answers 0x5A.
    bool neverWakes = false;
    // The device is gone the moment this frame arrives (0: never); it hears and says nothing more.
    std::uint32_t unplugAtFrame = 0;
};

struct SerialDeviceConfig {
    // The speed the device's application listens at.
    std::uint32_t appBaudRate = 115200;
    HandshakeKey key;
    // The 64 KiB window the first block lands in (the frames carry 16-bit addresses).
    std::uint16_t addressHigh = 0;
    // A device whose boot loader runs at power-up instead of its application.
    bool startInBootLoader = false;
    SerialDeviceFaults faults;
};

enum class SerialDeviceMode { Application, BootLoader, Unplugged };

struct SerialDeviceCounters {
    std::uint32_t enterBoots = 0;       // times the application started its boot loader
    std::uint32_t wakeBytes = 0;        // 0x5A heard by the boot loader
    std::uint32_t wakeReplies = 0;      // 0xA5 sent
    std::uint32_t frames = 0;           // well-formed frames the boot loader received
    std::uint32_t badChecksums = 0;     // frames dropped for their checksum (either mode)
    std::uint32_t oversizedFrames = 0;  // frames announcing more payload than the device takes
    std::uint32_t garbledBytes = 0;     // bytes that arrived at a speed the device was not listening at
    std::uint32_t ignoredFrames = 0;    // well-formed frames the device has no answer for
    std::uint32_t handshakes = 0;
    std::uint32_t speedChanges = 0;
    std::uint32_t blocksStored = 0;     // resends included
    std::uint32_t blocksRefused = 0;
    std::uint32_t resentBlocks = 0;     // blocks recognised as a resend of the one before
    std::uint32_t finishes = 0;
};

// Two line speeds a UART pair can talk at: within 2 %, the tolerance of an asynchronous receiver
// sampling at the middle of each bit.
bool sameLineRate(std::uint32_t a, std::uint32_t b);

// A device behind a serial line: its application, which answers EnterBoot by starting the boot
// loader, and the boot loader with the wake bytes, the handshake, SetSpeed, WriteBlock and Finish
// (an upgrade never reads back: ReadBlock goes unanswered). Pure and deterministic: no threads, no
// time; the owner serialises every call and carries the bytes (and, if it wants a slow line, paces
// them).
class SerialDeviceModel {
public:
    // Called with the bytes the device sends, at listeningRate() as read during the call.
    using Transmit = std::function<void(std::span<const std::uint8_t>)>;

    explicit SerialDeviceModel(SerialDeviceConfig config);

    // Bytes that arrived on the line, sent at `lineRate`. Bytes sent at a speed the device is not
    // listening at reach it as framing errors: they are lost and break any frame under way.
    void Receive(std::span<const std::uint8_t> bytes, std::uint32_t lineRate);
    void SetTransmit(Transmit transmit);

    std::uint32_t listeningRate() const { return rate; }
    SerialDeviceMode mode() const { return deviceMode; }
    const FlashMemory& flash() const { return memory; }
    const SerialDeviceCounters& counters() const { return count; }
    // The running sum of the data stored since the last handshake, as the device reports it.
    std::uint16_t dataSum() const { return sum; }

    // The faults can be changed between runs (or in the middle of one).
    SerialDeviceFaults& faults() { return config.faults; }

    // Back to the power-up state (its application, or its boot loader if it starts there); the
    // flash keeps its content. An unplugged device is plugged in again.
    void PowerCycle();

private:
    enum class Parse { Hunting, Sync2, Code, LengthHigh, LengthLow, Body };

    void receiveByte(std::uint8_t byte);
    void onFrame();
    void bootLoaderFrame();
    void answer(std::uint8_t code, std::span<const std::uint8_t> payload);
    void send(std::span<const std::uint8_t> bytes);
    void startBootLoader();
    void onWriteBlock(std::span<const std::uint8_t> payload);

    SerialDeviceConfig config;
    Transmit transmit;
    SerialDeviceMode deviceMode = SerialDeviceMode::Application;
    std::uint32_t rate = 0;
    FlashMemory memory;
    SerialDeviceCounters count;

    Parse parse = Parse::Hunting;
    std::uint8_t code = 0;
    std::size_t length = 0;
    std::vector<std::uint8_t> body;  // payload and checksum
    bool answerBadChecksum = false;

    LowAddressTracker addresses;
    std::uint16_t sum = 0;
    // The last stored block, so that a resend of it is not summed twice.
    std::uint32_t lastBlockAddress = 0;
    std::vector<std::uint8_t> lastBlockData;
    std::uint16_t sumBeforeLastBlock = 0;
    bool haveLastBlock = false;
    std::vector<std::uint8_t> frameOut;
};

}  // namespace tarvik::sim
