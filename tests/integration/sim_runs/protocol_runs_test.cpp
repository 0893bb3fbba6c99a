// The upgrade runs against the simulated devices through an in-test link that carries every
// report, byte and answer in order on the test's thread, with the manual timer standing for time:
// each run is deterministic, and a timeout happens exactly when the test lets the timer expire.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/manual_timer.h"
#include "images.h"
#include "protocol/frames.h"
#include "protocol/hid_run.h"
#include "protocol/serial_run.h"
#include "sim/hid_device_models.h"
#include "sim/serial_device_model.h"

namespace tarvik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::dataBytes;
using testing::makeImage;
using testing::noise;

constexpr HandshakeKey kKey{0x4E6D, 0x3039};

// What a run reported.
struct Events {
    std::vector<std::uint32_t> progress;
    std::optional<std::uint32_t> result;
    int results = 0;

    RunEvent callable() {
        return [this](std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
            EXPECT_EQ(extra, 0);
            if (kind == 1) {
                progress.push_back(value);
            } else if (kind == 0) {
                result = value;
                ++results;
            }
        };
    }
};

// A HID boot loader on a link that delivers each report to the device, then its write completion
// to the run, then the device's answers.
class HidBench final : private HidRunLink {
public:
    explicit HidBench(HidBootloaderConfig config)
        : device(config), outputReport(config.outputReportLength, 0), run(*this, timer, [] { return std::uint16_t{0x1234}; }) {
        device.SetTransmit([this](std::span<const std::uint8_t> report) { answers.emplace_back(report.begin(), report.end()); });
        run.SetEventCallback(events.callable());
        run.SetHandshakeKey(kKey);
    }

    // Runs a whole upgrade; a run that waits for an answer that never comes sees its timer expire.
    void upgrade(const Bytes& image, std::uint32_t dataTotal, std::uint8_t singleRun = 1) {
        run.PrepareUpgrade(image, dataTotal);
        isOpen = true;
        ASSERT_TRUE(run.StartUpgrade(singleRun));
        for (int expiries = 0; !events.result && expiries < 3; ++expiries) {
            settle();
            if (!events.result && !timer.FireNow()) {
                break;
            }
        }
        settle();
    }

    HidBootloaderModel device;
    Events events;
    bool isOpen = false;

private:
    bool WriteReport(std::span<const std::uint8_t> bytes) override {
        if (!isOpen || bytes.empty() || bytes.size() > OutputPayloadLength()) {
            return false;
        }
        // Like the link's buffer: bytes past the new ones stay as earlier reports left them.
        std::copy(bytes.begin(), bytes.end(), outputReport.begin() + 1);
        pending.push_back(outputReport);
        return true;
    }
    std::uint16_t OutputPayloadLength() const override {
        return isOpen ? static_cast<std::uint16_t>(outputReport.size() - 1) : 0;
    }
    void Close() override { isOpen = false; }

    void settle() {
        while (!pending.empty()) {
            const Bytes report = std::move(pending.front());
            pending.pop_front();
            device.ReceiveOutputReport(report);
            run.OnWriteComplete();
            while (!answers.empty()) {
                const Bytes answer = std::move(answers.front());
                answers.pop_front();
                run.OnInputReport(answer);
            }
        }
    }

    ManualTimer timer;
    Bytes outputReport;
    std::deque<Bytes> pending;
    std::deque<Bytes> answers;
    HidRun run;
};

HidBootloaderConfig hidConfig(std::uint16_t reportLength = 65) {
    HidBootloaderConfig c;
    c.key = kKey;
    c.outputReportLength = reportLength;
    c.inputReportLength = reportLength;
    c.addressHigh = 0x0800;
    return c;
}

TEST(HidUpgradeOnSimulatedBootLoader, WritesEverySegmentIntoFlash) {
    const std::vector<ImageSegment> segments{
        {0x08000000, noise(64 * 40, 1)},
        {0x08004000, {}},
        {0x0800FFC0, noise(64 * 3, 2)},  // runs across a 64 KiB boundary
        {0x08020000, noise(64, 3)},
    };
    HidBench bench(hidConfig());
    bench.upgrade(makeImage(segments), dataBytes(segments), 0);

    EXPECT_EQ(bench.events.result, std::optional<std::uint32_t>(0));
    EXPECT_EQ(bench.events.results, 1);
    EXPECT_FALSE(bench.isOpen);
    EXPECT_EQ(flashMismatch(bench.device.flash(), makeImage(segments)), std::nullopt);
    EXPECT_EQ(bench.device.completedWith(), std::optional<std::uint8_t>(0));
    ASSERT_EQ(bench.events.progress.size(), 44U);
    EXPECT_TRUE(std::is_sorted(bench.events.progress.begin(), bench.events.progress.end()));
    EXPECT_EQ(bench.events.progress.back(), 100U);
}

TEST(HidUpgradeOnSimulatedBootLoader, ImageEndingInsideTheLastReportWithSmallReports) {
    // 32-byte reports; the last segment ends 12 bytes into its last report, which the run fills
    // with zeros: the device stores only the segment and both sums agree.
    const std::vector<ImageSegment> segments{{0x08000000, noise(32 * 4, 4)}, {0x08001000, noise(32 * 2 + 12, 5)}};
    HidBench bench(hidConfig(33));
    bench.upgrade(makeImage(segments), dataBytes(segments));
    EXPECT_EQ(bench.events.result, std::optional<std::uint32_t>(0));
    EXPECT_EQ(flashMismatch(bench.device.flash(), makeImage(segments)), std::nullopt);
    EXPECT_EQ(bench.device.completedWith(), std::optional<std::uint8_t>(1));
}

TEST(HidUpgradeOnSimulatedBootLoader, EachDeviceFaultEndsTheRunWithItsValue) {
    const std::vector<ImageSegment> segments{{0x08000000, noise(64 * 4, 6)}, {0x08000800, noise(64 * 4, 7)}};
    const struct {
        const char* name;
        void (*set)(HidBootloaderFaults&);
        std::uint32_t result;
        std::size_t storedBytes;
    } cases[] = {
        {"wrong handshake answer", [](HidBootloaderFaults& f) { f.wrongHandshakeAnswer = true; }, 1, 0},
        {"second segment refused", [](HidBootloaderFaults& f) { f.refusedSegments = {2}; }, 2, 256},
        {"third data report fails", [](HidBootloaderFaults& f) { f.failDataReport = 3; }, 3, 128},
        {"wrong sum", [](HidBootloaderFaults& f) { f.wrongSum = true; }, 4, 512},
        {"silent handshake", [](HidBootloaderFaults& f) { f.silentFrames = {1}; }, 6, 0},
        {"silent Complete", [](HidBootloaderFaults& f) { f.silentFrames = {5}; }, 6, 512},
        {"unplugged after the sixth data report", [](HidBootloaderFaults& f) { f.unplugAfterDataReport = 6; }, 6, 384},
    };
    for (const auto& c : cases) {
        HidBootloaderConfig config = hidConfig();
        c.set(config.faults);
        HidBench bench(config);
        bench.upgrade(makeImage(segments), dataBytes(segments));
        EXPECT_EQ(bench.events.result, std::optional<std::uint32_t>(c.result)) << c.name;
        EXPECT_EQ(bench.events.results, 1) << c.name;
        EXPECT_FALSE(bench.isOpen) << c.name;
        EXPECT_EQ(bench.device.flash().writtenBytes(), c.storedBytes) << c.name;
    }
}

struct SentBytes {
    Bytes bytes;
    std::uint32_t rate;
};

// A serial device on a line that delivers each write to the device at the speed it was written
// at, then the write completion to the run, then the device's answers if the port is at the speed
// they were sent at.
class SerialBench final : private SerialRunLink {
public:
    explicit SerialBench(const SerialDeviceConfig& config)
        : device(config), run(*this, timer, [] { return std::uint16_t{0x0777}; }) {
        replaceDevice(config);
        run.SetEventCallback(events.callable());
        run.SetHandshakeKey(kKey);
    }

    // The user swaps in the next device on the same port.
    void replaceDevice(const SerialDeviceConfig& config) {
        device = SerialDeviceModel(config);
        device.SetTransmit([this](std::span<const std::uint8_t> bytes) {
            answers.push_back({{bytes.begin(), bytes.end()}, device.listeningRate()});
        });
    }

    void prepare(const Bytes& image, std::uint32_t dataTotal, std::uint32_t appRate, int selection) {
        run.PrepareUpgrade(image, dataTotal, appRate, selection);
    }

    // Starts a run on the port as it stands and lets it go on until it reports a result or
    // `expiries` answer timeouts have passed.
    void go(int expiries = 20) {
        run.StartUpgrade();
        for (int i = 0; !events.result && i < expiries; ++i) {
            settle();
            if (!events.result && !timer.FireNow()) {
                break;
            }
        }
        settle();
    }

    SerialDeviceModel device;
    Events events;
    std::uint32_t portRate = 0;
    SerialRun run;

private:
    bool Write(std::span<const std::uint8_t> bytes) override {
        pending.push_back({{bytes.begin(), bytes.end()}, portRate});
        return true;
    }
    void SetBaudRate(std::uint32_t rate) override { portRate = rate; }

    void settle() {
        while (!pending.empty()) {
            const SentBytes sent = std::move(pending.front());
            pending.pop_front();
            device.Receive(sent.bytes, sent.rate);
            run.OnWriteComplete(sent.bytes.size());
            while (!answers.empty()) {
                const SentBytes answer = std::move(answers.front());
                answers.pop_front();
                if (sameLineRate(answer.rate, portRate)) {
                    run.OnReceived(answer.bytes);
                }
            }
        }
    }

    ManualTimer timer;
    std::deque<SentBytes> pending;
    std::deque<SentBytes> answers;
};

SerialDeviceConfig serialConfig(std::uint32_t appRate = 9600) {
    SerialDeviceConfig c;
    c.appBaudRate = appRate;
    c.key = kKey;
    c.addressHigh = 0x0800;
    return c;
}

const std::vector<ImageSegment>& serialSegments() {
    static const std::vector<ImageSegment> segments{
        {0x08000000, noise(4000, 11)},  // blocks of 1792, 1792 and 416
        {0x08002000, {}},               // one block without data
        {0x0800FF00, noise(600, 12)},   // runs across a 64 KiB boundary
    };
    return segments;
}

TEST(SerialUpgradeOnSimulatedDevice, WritesEverySegmentAndLeavesTheDeviceInItsApplication) {
    const Bytes image = makeImage(serialSegments());
    SerialBench bench(serialConfig(9600));
    bench.portRate = 9600;
    bench.prepare(image, dataBytes(serialSegments()), 9600, 9);
    bench.go();

    EXPECT_EQ(bench.events.result, std::optional<std::uint32_t>(1));
    EXPECT_EQ(flashMismatch(bench.device.flash(), image), std::nullopt);
    EXPECT_EQ(bench.device.counters().blocksStored, 5U);
    EXPECT_EQ(bench.device.counters().resentBlocks, 0U);
    EXPECT_EQ(bench.events.progress, (std::vector<std::uint32_t>{38, 77, 86, 86, 100}));
    EXPECT_EQ(bench.device.mode(), SerialDeviceMode::Application);
    EXPECT_EQ(bench.device.listeningRate(), 9600U);
    EXPECT_EQ(bench.portRate, 115200U);
    EXPECT_EQ(bench.run.runState(), SerialRunState::Idle);
}

TEST(SerialUpgradeOnSimulatedDevice, RetriesRecoverFromLostAndRefusedFramesUpToThreeSendings) {
    const Bytes image = makeImage(serialSegments());
    // Frame 1 is the handshake, 2 SetSpeed, 3.. the blocks.
    const struct {
        const char* name;
        void (*set)(SerialDeviceFaults&);
        std::uint32_t result;
        std::uint32_t resentBlocks;
    } cases[] = {
        {"handshake lost twice", [](SerialDeviceFaults& f) { f.silentFrames = {1, 2}; }, 1, 0},
        {"handshake lost three times", [](SerialDeviceFaults& f) { f.silentFrames = {1, 2, 3}; }, 2, 0},
        {"first block refused", [](SerialDeviceFaults& f) { f.refusedBlocks = {1}; }, 1, 0},
        {"second block refused three times", [](SerialDeviceFaults& f) { f.refusedBlocks = {2, 3, 4}; }, 2, 0},
        {"wrong sum on the second block", [](SerialDeviceFaults& f) { f.wrongSumBlocks = {2}; }, 1, 1},
        {"answer to the first block garbled", [](SerialDeviceFaults& f) { f.badChecksumAnswers = {3}; }, 1, 1},
        // The device has moved to the new speed, the host resends SetSpeed at 4800 bit/s: the
        // protocol has no way back, and the run fails after three sendings.
        {"SetSpeed answer garbled", [](SerialDeviceFaults& f) { f.badChecksumAnswers = {2}; }, 2, 0},
        {"wrong handshake answer", [](SerialDeviceFaults& f) { f.wrongHandshakeAnswer = true; }, 2, 0},
        {"unplugged at the second block", [](SerialDeviceFaults& f) { f.unplugAtFrame = 4; }, 2, 0},
    };
    for (const auto& c : cases) {
        SerialDeviceConfig config = serialConfig();
        c.set(config.faults);
        SerialBench bench(config);
        bench.portRate = 9600;
        bench.prepare(image, dataBytes(serialSegments()), 9600, 9);
        bench.go();
        EXPECT_EQ(bench.events.result, std::optional<std::uint32_t>(c.result)) << c.name;
        EXPECT_EQ(bench.events.results, 1) << c.name;
        EXPECT_EQ(bench.device.counters().resentBlocks, c.resentBlocks) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(flashMismatch(bench.device.flash(), image), std::nullopt) << c.name;
        }
    }
}

TEST(SerialUpgradeOnSimulatedDevice, UnknownRateSelectionUpgradesAt2400) {
    const std::vector<ImageSegment> segments{{0x08000000, noise(300, 13)}};
    SerialBench bench(serialConfig(57600));
    bench.portRate = 57600;
    bench.prepare(makeImage(segments), dataBytes(segments), 57600, 13);
    bench.go();
    EXPECT_EQ(bench.events.result, std::optional<std::uint32_t>(1));
    EXPECT_EQ(bench.portRate, 2400U);
    EXPECT_EQ(flashMismatch(bench.device.flash(), makeImage(segments)), std::nullopt);
}

TEST(SerialUpgradeOnSimulatedDevice, ADeviceThatNeverWakesKeepsTheRunSyncingUntilStopped) {
    SerialDeviceConfig config = serialConfig();
    config.faults.neverWakes = true;
    SerialBench bench(config);
    bench.portRate = 9600;
    bench.prepare(makeImage(serialSegments()), dataBytes(serialSegments()), 9600, 9);
    bench.go(200);
    EXPECT_EQ(bench.run.runState(), SerialRunState::Syncing);
    EXPECT_GE(bench.device.counters().wakeBytes, 190U);
    EXPECT_EQ(bench.events.results, 0);
    bench.run.StopUpgrade();
    EXPECT_EQ(bench.run.runState(), SerialRunState::Idle);
    EXPECT_EQ(bench.events.results, 0);
}

TEST(SerialUpgradeOnSimulatedDevice, RepeatRunsReachTheNextDeviceWhicheverWayItsBootLoaderStarts) {
    // A Repeat run starts on the port as the last run left it, at the transfer speed, and sets it
    // back to the application's speed for its EnterBoot: a device whose boot loader starts only on
    // that command hears it, and one whose boot loader runs at power-up is caught by the wake
    // bytes that follow.
    const Bytes image = makeImage(serialSegments());
    SerialBench bench(serialConfig(9600));
    bench.portRate = 9600;
    bench.prepare(image, dataBytes(serialSegments()), 9600, 10);
    bench.go();
    ASSERT_EQ(bench.events.result, std::optional<std::uint32_t>(1));
    ASSERT_EQ(bench.portRate, 460800U);

    bench.replaceDevice(serialConfig(9600));
    bench.events = {};
    bench.go();
    EXPECT_EQ(bench.events.result, std::optional<std::uint32_t>(1));
    EXPECT_EQ(bench.device.counters().enterBoots, 1U);
    EXPECT_EQ(bench.device.counters().garbledBytes, 0U);
    EXPECT_EQ(flashMismatch(bench.device.flash(), image), std::nullopt);

    SerialDeviceConfig next = serialConfig(9600);
    next.startInBootLoader = true;
    bench.replaceDevice(next);
    bench.events = {};
    bench.go();
    EXPECT_EQ(bench.events.result, std::optional<std::uint32_t>(1));
    EXPECT_EQ(bench.device.counters().enterBoots, 0U);
    EXPECT_EQ(flashMismatch(bench.device.flash(), image), std::nullopt);
}

}  // namespace
}  // namespace tarvik::sim
