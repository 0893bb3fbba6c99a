/*
 * Tests the simulated HID boot loader and application. Bench wraps a HidBootloaderModel: it pads
 * each frame into an output report behind report id 0 and collects every input report the model
 * sends back. A test drives a session through handshake, begin segment, raw data reports, end of
 * data and complete, then reads the model's flash, data sum, counters and completion state.
 * HidBootloaderConfig supplies the key, the report lengths, the high address half and fault
 * settings. HidApplicationModel is checked for which output report makes it start leaving.
 */
#include "sim/hid_device_models.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "protocol/frames.h"

namespace tarvik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr HandshakeKey kKey{3, 7};  // answer(0x1234) = 0x36A3

// A boot loader whose input reports are recorded.
struct Bench {
    explicit Bench(HidBootloaderConfig config) : device(std::move(config)) {
        // Each input report the model sends is copied into reports through this callback.
        device.SetTransmit([this](std::span<const std::uint8_t> report) { reports.emplace_back(report.begin(), report.end()); });
    }
    // An output report of the device's length: report id 0, then `bytes`, then zeros.
    Bytes report(const Bytes& bytes) const {
        // Byte 0 stays 0 as the report id, so a 65-byte report carries up to 64 frame or data
        // bytes.
        Bytes out(device.collection().outputReportLength, 0);
        std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
        return out;
    }
    std::vector<Bytes> send(const Bytes& bytes) {
        // Clearing first means the result holds only what this one report caused, and empty means
        // the model stayed silent.
        reports.clear();
        device.ReceiveOutputReport(report(bytes));
        return reports;
    }
    // The answer's frame bytes (after the report id) up to `count`.
    Bytes answer(const Bytes& bytes, std::size_t count) {
        const auto got = send(bytes);
        // Unless exactly one report answered, the result is empty, which the fault cases compare
        // against.
        if (got.size() != 1) {
            return {};
        }
        return Bytes(got[0].begin() + 1, got[0].begin() + 1 + static_cast<std::ptrdiff_t>(count));
    }
    void handshake() { send(hidHandshakeFrame(0x1234)); }

    HidBootloaderModel device;
    std::vector<Bytes> reports;
};

// Input and output lengths are equal; 65 is one report id byte plus 64 payload bytes.
HidBootloaderConfig config(std::uint16_t reportLength = 65) {
    HidBootloaderConfig c;
    c.key = kKey;
    c.outputReportLength = reportLength;
    c.inputReportLength = reportLength;
    return c;
}

Bytes counting(std::size_t count, std::uint8_t first) {
    Bytes out(count);
    // iota on uint8_t wraps, so counting(128, 0xF0) runs F0 to FF and then 00 to 6F.
    std::iota(out.begin(), out.end(), first);
    return out;
}

TEST(HidBootloaderModel, WholeSessionByteExact) {
    HidBootloaderConfig c = config();
    c.addressHigh = 0x0800;
    Bench bench(c);

    const auto hello = bench.send({0x55, 0xFF, 0x01, 0x02, 0x12, 0x34});
    ASSERT_EQ(hello.size(), 1U);
    Bytes expected(65, 0);
    // The answer repeats the command bytes behind AA FF and puts 36 A3, the key's answer, where
    // the challenge 12 34 stood.
    expected[1] = 0xAA, expected[2] = 0xFF, expected[3] = 0x01, expected[4] = 0x02, expected[5] = 0x36, expected[6] = 0xA3;
    EXPECT_EQ(hello[0], expected);

    // Opens a 128-byte segment at low address 0x0100, which addressHigh 0x0800 places at
    // 0x08000100, and it is accepted with 01.
    EXPECT_EQ(bench.answer({0x55, 0xFF, 0x02, 0x04, 0x01, 0x00, 0x00, 0x80}, 5), (Bytes{0xAA, 0xFF, 0x02, 0x01, 0x01}));
    const Bytes data = counting(128, 0xF0);
    EXPECT_TRUE(bench.send(Bytes(data.begin(), data.begin() + 64)).empty());
    EXPECT_TRUE(bench.send(Bytes(data.begin() + 64, data.end())).empty());
    // F0 to FF sum to 3960 and 00 to 6F to 6216, so the total is 10176, sent as 27 C0, high byte
    // first.
    const std::uint16_t sum = static_cast<std::uint16_t>(std::accumulate(data.begin(), data.end(), 0));
    EXPECT_EQ(bench.answer({0x55, 0xFF, 0x04, 0x00}, 6),
              (Bytes{0xAA, 0xFF, 0x04, 0x02, static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)}));
    EXPECT_EQ(bench.answer({0x55, 0xFF, 0x05, 0x01, 0x01}, 4), (Bytes{0xAA, 0xFF, 0x05, 0x00}));

    // The complete frame's argument 1 is what completedWith reports.
    EXPECT_EQ(bench.device.completedWith(), std::optional<std::uint8_t>(1));
    EXPECT_EQ(bench.device.flash().ranges(), (std::vector<FlashMemory::Range>{{0x08000100, data}}));
    EXPECT_EQ(bench.device.counters().dataReports, 2U);
}

TEST(HidBootloaderModel, CountsDataAgainstTheSegmentLength) {
    // 100 bytes in 64-byte reports: the second report carries 36 bytes of the segment and 28 that
    // follow it in the image. Only the segment is stored, but the host sums all 128 bytes.
    Bench bench(config());
    bench.handshake();
    bench.send(hidBeginSegmentFrame(0x0000, 100));
    Bytes first(64, 0x55);
    first[1] = 0xFF;  // image data that looks like a frame is still data
    bench.send(first);
    bench.send(Bytes(64, 0x01));
    EXPECT_EQ(bench.device.flash().writtenBytes(), 100U);
    // Address 100 lies past the segment, so it reads as erased 0xFF.
    EXPECT_EQ(bench.device.flash().read(98, 3), (Bytes{0x01, 0x01, 0xFF}));
    EXPECT_EQ(bench.device.dataSum(), 63 * 0x55 + 0xFF + 64);

    // A zero-length segment opens and closes at once: the next report is a frame again.
    EXPECT_EQ(bench.answer(hidBeginSegmentFrame(0x0200, 0), 5), (Bytes{0xAA, 0xFF, 0x02, 0x01, 0x01}));
    // End of data is answered at once because the empty segment left no data pending; both segment
    // frames count.
    EXPECT_EQ(bench.answer(hidEndOfDataFrame(), 3), (Bytes{0xAA, 0xFF, 0x04}));
    EXPECT_EQ(bench.device.counters().segments, 2U);
}

TEST(HidBootloaderModel, ReportLengthIsConfigurable) {
    // With 33-byte reports each data report carries 32 bytes, so 64 bytes take two, and answers
    // are 33 bytes long.
    Bench bench(config(33));
    bench.handshake();
    bench.send(hidBeginSegmentFrame(0x0010, 64));
    bench.send(counting(32, 0));
    bench.send(counting(32, 32));
    EXPECT_EQ(bench.device.flash().ranges(), (std::vector<FlashMemory::Range>{{0x10, counting(64, 0)}}));
    EXPECT_EQ(bench.send(hidEndOfDataFrame()).at(0).size(), 33U);
}

TEST(HidBootloaderModel, IgnoresWhatItDoesNotUnderstand) {
    Bench bench(config());
    // Report id 2 and a 64-byte report where 65 are expected each count as bad.
    Bytes wrongId = bench.report(hidHandshakeFrame(1));
    wrongId[0] = 2;
    bench.device.ReceiveOutputReport(wrongId);
    bench.device.ReceiveOutputReport(Bytes(64, 0));  // short report
    EXPECT_EQ(bench.device.counters().badReports, 2U);

    EXPECT_TRUE(bench.send({0x01, 0x02, 0x03}).empty());  // data with no segment open
    EXPECT_EQ(bench.device.counters().strayReports, 1U);
    EXPECT_TRUE(bench.send({0x55, 0xFF, 0x01, 0x03, 0x12, 0x34, 0x00}).empty());  // length byte disagrees
    EXPECT_TRUE(bench.send(hidEnterBootFrame()).empty());
    // The boot loader answers neither EnterBoot nor an unknown command, so with the short-length
    // frame three are ignored, and none counts as a handshake.
    EXPECT_TRUE(bench.send({0x55, 0xFF, 0x09, 0x00}).empty());
    EXPECT_EQ(bench.device.counters().ignoredFrames, 3U);
    EXPECT_EQ(bench.device.counters().handshakes, 0U);
}

TEST(HidBootloaderModel, FaultKnobs) {
    const Bytes accepted{0xAA, 0xFF, 0x02, 0x01, 0x01};
    const Bytes refused{0xAA, 0xFF, 0x02, 0x01, 0x00};
    struct Case {
        const char* name;
        void (*set)(HidBootloaderFaults&);
        Bytes handshakeAnswer;
        Bytes segmentAnswer;
        std::size_t answersToData;  // answers during the two data reports
        Bytes sumAnswer;
        bool unplugged;
    };
    const Bytes rightSum{0xAA, 0xFF, 0x04, 0x02, 0x00, 0x80};
    // Every case runs handshake, a 128-byte segment, two 64-byte reports of ones (sum 0x80) and
    // end of data. A refused segment sums nothing, failing the second report answers it and sums
    // only 0x40, wrongSum gives 0x81, and unplugging leaves end of data unanswered.
    const Case cases[] = {
        {"no faults", [](HidBootloaderFaults&) {}, {0x36, 0xA3}, accepted, 0, rightSum, false},
        {"silent handshake", [](HidBootloaderFaults& f) { f.silentFrames = {1}; }, {}, accepted, 0, rightSum, false},
        {"wrong handshake answer", [](HidBootloaderFaults& f) { f.wrongHandshakeAnswer = true; }, {0x36, 0xA4}, accepted,
         0, rightSum, false},
        {"refused segment", [](HidBootloaderFaults& f) { f.refusedSegments = {1}; }, {0x36, 0xA3}, refused, 0,
         {0xAA, 0xFF, 0x04, 0x02, 0x00, 0x00}, false},
        {"second data report fails", [](HidBootloaderFaults& f) { f.failDataReport = 2; }, {0x36, 0xA3}, accepted, 1,
         {0xAA, 0xFF, 0x04, 0x02, 0x00, 0x40}, false},
        {"wrong sum", [](HidBootloaderFaults& f) { f.wrongSum = true; }, {0x36, 0xA3}, accepted, 0,
         {0xAA, 0xFF, 0x04, 0x02, 0x00, 0x81}, false},
        {"unplugged after the first data report", [](HidBootloaderFaults& f) { f.unplugAfterDataReport = 1; },
         {0x36, 0xA3}, accepted, 0, {}, true},
    };
    for (const Case& c : cases) {
        HidBootloaderConfig cfg = config();
        c.set(cfg.faults);
        Bench bench(cfg);
        const Bytes hello = bench.answer(hidHandshakeFrame(0x1234), 6);
        // Bytes 4 and 5 of the answer frame hold the handshake answer; a silent model gives
        // nothing to cut.
        EXPECT_EQ(hello.empty() ? Bytes{} : Bytes(hello.begin() + 4, hello.end()), c.handshakeAnswer) << c.name;
        EXPECT_EQ(bench.answer(hidBeginSegmentFrame(0, 128), 5), c.segmentAnswer) << c.name;
        std::size_t answers = bench.send(Bytes(64, 1)).size();
        answers += bench.send(Bytes(64, 1)).size();
        EXPECT_EQ(answers, c.answersToData) << c.name;
        EXPECT_EQ(bench.answer(hidEndOfDataFrame(), 6), c.sumAnswer) << c.name;
        EXPECT_EQ(bench.device.unplugged(), c.unplugged) << c.name;
    }
}

TEST(HidBootloaderModel, PowerCycleStartsAFreshSessionAndKeepsTheFlash) {
    Bench bench(config());
    bench.handshake();
    bench.send(hidBeginSegmentFrame(0, 64));
    bench.send(Bytes(64, 7));
    bench.send(hidCompleteFrame(0));
    EXPECT_EQ(bench.device.completedWith(), std::optional<std::uint8_t>(0));
    // PowerCycle clears completion and the data sum but keeps the 64 stored bytes.
    bench.device.PowerCycle();
    EXPECT_EQ(bench.device.completedWith(), std::nullopt);
    EXPECT_EQ(bench.device.dataSum(), 0);
    EXPECT_EQ(bench.device.flash().writtenBytes(), 64U);
}

TEST(HidApplicationModel, LeavesOnlyForEnterBootOnItsUpgradeCollection) {
    const struct {
        const char* name;
        std::uint8_t collection;
        Bytes report;
        bool ignoresEnterBoot;
        bool leaves;
    } cases[] = {
        {"EnterBoot on collection 2", 2, {0x02, 0x55, 0xFF, 0x00, 0x00, 0x00}, false, true},
        {"EnterBoot on collection 1", 1, {0x01, 0x55, 0xFF, 0x00, 0x00}, false, false},
        {"wrong report id", 2, {0x00, 0x55, 0xFF, 0x00, 0x00}, false, false},
        {"another command", 2, {0x02, 0x55, 0xFF, 0x01, 0x00}, false, false},
        {"short report", 2, {0x02, 0x55, 0xFF, 0x00}, false, false},
        {"application without the command", 2, {0x02, 0x55, 0xFF, 0x00, 0x00}, true, false},
    };
    for (const auto& c : cases) {
        HidApplicationModel app({0x1234, 0x5678, c.ignoresEnterBoot});
        app.ReceiveOutputReport(c.collection, c.report);
        EXPECT_EQ(app.leaving(), c.leaves) << c.name;
        EXPECT_EQ(app.ignoredReports(), c.leaves ? 0U : 1U) << c.name;
    }
}

}  // namespace
}  // namespace tarvik::sim
