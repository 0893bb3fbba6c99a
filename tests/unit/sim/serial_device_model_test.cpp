#include "sim/serial_device_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/frames.h"

namespace tarvik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr HandshakeKey kKey{3, 7};  // answer(0x1234) = 0x36A3

struct Sent {
    Bytes bytes;
    std::uint32_t rate;
};

// A device on a line whose far end records what the device sends and at what speed.
struct Line {
    explicit Line(SerialDeviceConfig config) : device(std::move(config)) {
        device.SetTransmit([this](std::span<const std::uint8_t> bytes) {
            sent.push_back({Bytes(bytes.begin(), bytes.end()), device.listeningRate()});
        });
    }
    void send(const Bytes& bytes, std::uint32_t rate) { device.Receive(bytes, rate); }
    // Sends a frame at the speed the device listens at and returns what it answered.
    std::vector<Sent> exchange(const Bytes& frame) {
        sent.clear();
        device.Receive(frame, device.listeningRate());
        return sent;
    }
    Bytes answerTo(const Bytes& frame) {
        const auto answers = exchange(frame);
        return answers.size() == 1 ? answers[0].bytes : Bytes{};
    }
    // Application to a handshaken boot loader at 4800 bit/s.
    void wake() {
        send(serialEnterBootFrame(), device.listeningRate());
        send({kWakeByte}, kBootLoaderBaudRate);
        send(serialHandshakeFrame(0x1234), kBootLoaderBaudRate);
        sent.clear();
    }
    Bytes block(std::uint16_t address, const Bytes& data) {
        Bytes frame;
        EXPECT_TRUE(writeWriteBlockFrame(frame, address, data));
        return frame;
    }

    SerialDeviceModel device;
    std::vector<Sent> sent;
};

SerialDeviceConfig config(std::uint32_t appRate = 9600) {
    SerialDeviceConfig c;
    c.appBaudRate = appRate;
    c.key = kKey;
    return c;
}

TEST(SerialDeviceModel, WholeSessionByteExact) {
    Line line(config(9600));
    EXPECT_EQ(line.device.mode(), SerialDeviceMode::Application);
    EXPECT_EQ(line.device.listeningRate(), 9600U);

    // EnterBoot is not answered; the boot loader then listens at 4800 bit/s.
    EXPECT_TRUE(line.exchange(Bytes{0x55, 0xFF, 0x00, 0x00, 0x00, 0xFF}).empty());
    EXPECT_EQ(line.device.mode(), SerialDeviceMode::BootLoader);
    EXPECT_EQ(line.device.listeningRate(), 4800U);

    EXPECT_EQ(line.answerTo({0x5A}), Bytes{0xA5});
    EXPECT_EQ(line.answerTo({0x5A}), Bytes{0xA5});  // every wake byte is answered
    EXPECT_EQ(line.answerTo(Bytes{0x55, 0xFF, 0x01, 0x00, 0x02, 0x12, 0x34, 0x48}),
              (Bytes{0xAA, 0xFF, 0x01, 0x00, 0x02, 0x36, 0xA3, 0xDB}));

    // The SetSpeed answer leaves at the old speed; the device listens at the new one afterwards.
    const auto speed = line.exchange(Bytes{0x55, 0xFF, 0x05, 0x00, 0x01, 0x09, 0x0E});
    ASSERT_EQ(speed.size(), 1U);
    EXPECT_EQ(speed[0].bytes, (Bytes{0xAA, 0xFF, 0x05, 0x00, 0x01, 0x01, 0x06}));
    EXPECT_EQ(speed[0].rate, 4800U);
    EXPECT_EQ(line.device.listeningRate(), 115200U);

    // 55 FF 02 00 05 | 01 00 | 01 02 03 | ck, answered with status 1 and the running sum 6.
    EXPECT_EQ(line.answerTo(Bytes{0x55, 0xFF, 0x02, 0x00, 0x05, 0x01, 0x00, 0x01, 0x02, 0x03, 0x0D}),
              (Bytes{0xAA, 0xFF, 0x02, 0x00, 0x03, 0x01, 0x00, 0x06, 0x0B}));
    EXPECT_EQ(line.answerTo(line.block(0x0103, {0xFF, 0xFF})), (Bytes{0xAA, 0xFF, 0x02, 0x00, 0x03, 0x01, 0x02, 0x04, 0x0B}));

    const auto finish = line.exchange(Bytes{0x55, 0xFF, 0x04, 0x00, 0x00, 0x03});
    ASSERT_EQ(finish.size(), 1U);
    EXPECT_EQ(finish[0].bytes, (Bytes{0xAA, 0xFF, 0x04, 0x00, 0x00, 0x03}));
    EXPECT_EQ(finish[0].rate, 115200U);
    EXPECT_EQ(line.device.mode(), SerialDeviceMode::Application);
    EXPECT_EQ(line.device.listeningRate(), 9600U);

    EXPECT_EQ(line.device.flash().ranges(), (std::vector<FlashMemory::Range>{{0x0100, {1, 2, 3, 0xFF, 0xFF}}}));
    const auto& c = line.device.counters();
    EXPECT_EQ(c.enterBoots, 1U);
    EXPECT_EQ(c.wakeReplies, 2U);
    EXPECT_EQ(c.frames, 5U);
    EXPECT_EQ(c.blocksStored, 2U);
    EXPECT_EQ(c.finishes, 1U);
}

TEST(SerialDeviceModel, BytesAtTheWrongSpeedAreLostAndBreakTheFrameUnderWay) {
    Line line(config(115200));
    line.send(serialEnterBootFrame(), 9600);
    EXPECT_EQ(line.device.mode(), SerialDeviceMode::Application);
    EXPECT_EQ(line.device.counters().garbledBytes, 6U);

    // Within the 2 % a UART tolerates, the frame is heard.
    line.send(serialEnterBootFrame(), 113000);
    EXPECT_EQ(line.device.mode(), SerialDeviceMode::BootLoader);

    line.send({kWakeByte}, 9600);
    line.send({kWakeByte}, 5000);
    EXPECT_TRUE(line.sent.empty());
    line.send({kWakeByte}, 4850);
    EXPECT_EQ(line.sent.size(), 1U);

    // A frame whose middle arrives garbled is never answered, the next whole frame is.
    line.sent.clear();
    const Bytes handshake = serialHandshakeFrame(0x1234);
    line.send(Bytes(handshake.begin(), handshake.begin() + 4), 4800);
    line.send({0x00}, 9600);
    line.send(Bytes(handshake.begin() + 4, handshake.end()), 4800);
    EXPECT_TRUE(line.sent.empty());
    line.send(handshake, 4800);
    EXPECT_EQ(line.sent.size(), 1U);
}

TEST(SerialDeviceModel, ParsesAcrossChunksAndDropsBrokenFrames) {
    Line line(config());
    line.wake();
    const Bytes good = serialSetSpeedFrame(3);

    // One byte at a time.
    for (std::uint8_t byte : good) {
        line.send({byte}, 4800);
    }
    ASSERT_EQ(line.sent.size(), 1U);
    EXPECT_EQ(line.device.listeningRate(), 9600U);

    // A bad checksum: no answer. A length beyond a whole block: dropped unread, and the frame
    // after it in the same chunk is answered.
    line.sent.clear();
    Bytes bad = line.block(0, {1, 2, 3});
    bad.back() ^= 0x01;
    line.send(bad, 9600);
    EXPECT_TRUE(line.sent.empty());
    EXPECT_EQ(line.device.counters().badChecksums, 1U);
    Bytes chunk{0x55, 0xFF, 0x02, 0x07, 0x03};
    const Bytes next = line.block(0, {0x5A});  // a wake byte inside a frame is data
    chunk.insert(chunk.end(), next.begin(), next.end());
    line.send(chunk, 9600);
    EXPECT_EQ(line.device.counters().oversizedFrames, 1U);
    ASSERT_EQ(line.sent.size(), 1U);
    EXPECT_EQ(line.sent[0].bytes[2], command::WriteBlock);
    EXPECT_EQ(line.device.flash().read(0, 1), Bytes{0x5A});
    EXPECT_EQ(line.device.counters().wakeReplies, 1U);  // only the one of wake()

    // The largest block is taken.
    line.sent.clear();
    line.send(line.block(0x100, Bytes(kMaxBlockData, 0x01)), 9600);
    EXPECT_EQ(line.sent.size(), 1U);
    EXPECT_TRUE(line.device.flash().isWritten(0x100, kMaxBlockData));
}

TEST(SerialDeviceModel, AnswersOnlyWhatItUnderstands) {
    Line line(config());
    // The application has no answer for anything but EnterBoot, and no wake reply.
    EXPECT_TRUE(line.exchange(serialHandshakeFrame(1)).empty());
    EXPECT_TRUE(line.exchange({kWakeByte}).empty());
    EXPECT_EQ(line.device.counters().ignoredFrames, 1U);
    line.wake();

    const Bytes unknownIndex = serialSetSpeedFrame(13);
    EXPECT_EQ(line.answerTo(unknownIndex), (Bytes{0xAA, 0xFF, 0x05, 0x00, 0x01, 0x00, 0x05}));
    EXPECT_EQ(line.device.listeningRate(), 4800U);

    EXPECT_TRUE(line.exchange(buildSerialFrame(command::Handshake, Bytes{1})).empty());
    EXPECT_TRUE(line.exchange(buildSerialFrame(command::WriteBlock, Bytes{1})).empty());
    EXPECT_TRUE(line.exchange(buildSerialFrame(0x07, {})).empty());
    EXPECT_TRUE(line.exchange(serialReadBlockFrame(0, 4)).empty());
    EXPECT_EQ(line.device.counters().ignoredFrames, 5U);
}

TEST(SerialDeviceModel, ResentBlocksAreNotSummedTwice) {
    SerialDeviceConfig c = config();
    c.addressHigh = 0x0800;
    c.faults.badChecksumAnswers = {3};  // the first block's answer is lost on the way back
    Line line(c);
    line.wake();  // frame 1 is the handshake
    line.exchange(serialSetSpeedFrame(2));

    const Bytes first(1792, 0x01);
    const Bytes second(100, 0x02);
    const auto lost = line.exchange(line.block(0xFF00, first));
    ASSERT_EQ(lost.size(), 1U);
    EXPECT_NE(serialChecksum(std::span(lost[0].bytes).subspan(1, lost[0].bytes.size() - 2)), lost[0].bytes.back());
    // The host resends the same block; the device stores it again and reports the same sum.
    EXPECT_EQ(line.answerTo(line.block(0xFF00, first)), (Bytes{0xAA, 0xFF, 0x02, 0x00, 0x03, 0x01, 0x07, 0x00, 0x0C}));
    const auto answer = line.answerTo(line.block(0x0600, second));
    ASSERT_EQ(answer.size(), 9U);
    EXPECT_EQ((answer[6] << 8) | answer[7], 1792 + 200);

    EXPECT_EQ(line.device.counters().resentBlocks, 1U);
    EXPECT_EQ(line.device.dataSum(), 1792 + 200);
    EXPECT_TRUE(line.device.flash().isWritten(0x0800FF00, 1792 + 100));
    EXPECT_EQ(line.device.flash().writtenBytes(), 1792U + 100U);
}

TEST(SerialDeviceModel, FaultKnobs) {
    struct Case {
        const char* name;
        void (*set)(SerialDeviceFaults&);
        Bytes expectedFirstBlockAnswer;  // to the first WriteBlock of 01 02 03 at 0
        std::uint32_t storedBytes;
    };
    const Bytes accepted{0xAA, 0xFF, 0x02, 0x00, 0x03, 0x01, 0x00, 0x06, 0x0B};
    const Case cases[] = {
        {"no faults", [](SerialDeviceFaults&) {}, accepted, 3},
        {"silent third frame", [](SerialDeviceFaults& f) { f.silentFrames = {3}; }, {}, 0},
        {"refused first block", [](SerialDeviceFaults& f) { f.refusedBlocks = {1}; },
         {0xAA, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04}, 0},
        {"wrong sum on the first block", [](SerialDeviceFaults& f) { f.wrongSumBlocks = {1}; },
         {0xAA, 0xFF, 0x02, 0x00, 0x03, 0x01, 0x00, 0x07, 0x0C}, 3},
        {"unplugged at the third frame", [](SerialDeviceFaults& f) { f.unplugAtFrame = 3; }, {}, 0},
    };
    for (const Case& c : cases) {
        SerialDeviceConfig cfg = config();
        c.set(cfg.faults);
        Line line(cfg);
        line.wake();
        line.exchange(serialSetSpeedFrame(2));
        EXPECT_EQ(line.answerTo(line.block(0, {1, 2, 3})), c.expectedFirstBlockAnswer) << c.name;
        EXPECT_EQ(line.device.flash().writtenBytes(), c.storedBytes) << c.name;
        // A resend of the block after a refusal or a wrong sum is accepted with the right sum.
        const bool gone = cfg.faults.unplugAtFrame != 0;
        EXPECT_EQ(line.answerTo(line.block(0, {1, 2, 3})), gone ? Bytes{} : accepted) << c.name;
        EXPECT_EQ(line.device.mode(), gone ? SerialDeviceMode::Unplugged : SerialDeviceMode::BootLoader) << c.name;
    }
}

TEST(SerialDeviceModel, HandshakeAndWakeFaults) {
    SerialDeviceConfig c = config();
    c.faults.wrongHandshakeAnswer = true;
    c.faults.neverWakes = true;
    Line line(c);
    line.send(serialEnterBootFrame(), 9600);
    EXPECT_TRUE(line.exchange({kWakeByte}).empty());
    EXPECT_EQ(line.device.counters().wakeBytes, 1U);
    EXPECT_EQ(line.answerTo(serialHandshakeFrame(0x1234)), (Bytes{0xAA, 0xFF, 0x01, 0x00, 0x02, 0x36, 0xA4, 0xDC}));

    // Knobs can be cleared between runs.
    line.device.faults() = {};
    EXPECT_EQ(line.answerTo({kWakeByte}), Bytes{0xA5});
}

TEST(SerialDeviceModel, PowerCycleKeepsFlashAndHonoursTheStartMode) {
    SerialDeviceConfig c = config(57600);
    c.startInBootLoader = true;
    c.faults.unplugAtFrame = 2;
    Line line(c);
    EXPECT_EQ(line.device.mode(), SerialDeviceMode::BootLoader);
    EXPECT_EQ(line.device.listeningRate(), 4800U);
    line.send(serialHandshakeFrame(1), 4800);
    line.send(line.block(0, {1}), 4800);
    EXPECT_EQ(line.device.mode(), SerialDeviceMode::Unplugged);
    line.device.faults() = {};
    line.device.PowerCycle();
    EXPECT_EQ(line.device.mode(), SerialDeviceMode::BootLoader);
    EXPECT_EQ(line.device.flash().writtenBytes(), 0U);
    line.send(line.block(0, {1}), 4800);
    line.device.PowerCycle();
    EXPECT_EQ(line.device.flash().read(0, 1), Bytes{1});
}

}  // namespace
}  // namespace tarvik::sim
