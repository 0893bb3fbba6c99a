// Every fault a device or its link can show, at every state of both upgrade runs. Each cell runs a
// whole upgrade against a simulated device through an in-test link that carries every write, its
// completion and the device's answers in order on the test's thread, with the manual timer
// standing for time. A cell checks the result, that the run is back in Idle, the state the run
// leaves its link in, that nothing is sent after the end, and that the run never waits for
// something that cannot come: whenever the link has nothing left to deliver, a run that is not
// Idle must have its answer timer armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <set>
#include <string>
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
// Far more steps than any cell needs; only a run that keeps going without end reaches it.
constexpr int kMaxSteps = 2000;

enum class Fault { NoAnswer, WrongAnswer, BadChecksum, Refused, WrongSum, UnexpectedCode, FailedWrite, Unplug, Stop };

std::string faultName(Fault fault) {
    switch (fault) {
    case Fault::NoAnswer: return "NoAnswer";
    case Fault::WrongAnswer: return "WrongAnswer";
    case Fault::BadChecksum: return "BadChecksum";
    case Fault::Refused: return "Refused";
    case Fault::WrongSum: return "WrongSum";
    case Fault::UnexpectedCode: return "UnexpectedCode";
    case Fault::FailedWrite: return "FailedWrite";
    case Fault::Unplug: return "Unplug";
    case Fault::Stop: return "Stop";
    }
    return "?";
}

// How a cell ends: with a result, stopped by the user without one, or still waking a boot loader
// that does not come (which the serial run does until the user stops it).
struct Expect {
    enum class Kind { Result, Stopped, SyncsUntilStopped } kind = Kind::Result;
    std::uint32_t value = 0;
};
constexpr Expect result(std::uint32_t value) { return {Expect::Kind::Result, value}; }
constexpr Expect kStopped{Expect::Kind::Stopped, 0};
constexpr Expect kSyncsUntilStopped{Expect::Kind::SyncsUntilStopped, 0};

struct Events {
    std::vector<std::uint32_t> progress;
    std::vector<std::uint32_t> results;
    int afterStop = 0;
    bool stopped = false;

    RunEvent callable() {
        return [this](std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
            EXPECT_EQ(extra, 0);
            if (stopped) {
                ++afterStop;
            }
            if (kind == 1) {
                progress.push_back(value);
            } else if (kind == 0) {
                results.push_back(value);
            }
        };
    }
};

std::uint16_t sum16(const std::vector<ImageSegment>& segments) {
    std::uint32_t sum = 0;
    for (const ImageSegment& segment : segments) {
        for (const std::uint8_t byte : segment.data) {
            sum += byte;
        }
    }
    return static_cast<std::uint16_t>(sum);
}

// ---------------------------------------------------------------------------------------------
// Serial run

// The state's frame is the one whose answer the state waits for: EnterBoot, the wake byte,
// Handshake, SetSpeed, the second block (so that data has been counted before the fault), Finish.
struct SerialCell {
    SerialRunState state;
    Fault fault;
    int times;  // how many sendings of the state's frame the fault hits
    Expect expect;
};

std::string serialStateName(SerialRunState state) {
    switch (state) {
    case SerialRunState::Idle: return "Idle";
    case SerialRunState::AwaitBoot: return "AwaitBoot";
    case SerialRunState::Syncing: return "Syncing";
    case SerialRunState::AwaitHandshake: return "AwaitHandshake";
    case SerialRunState::AwaitSpeed: return "AwaitSpeed";
    case SerialRunState::Transferring: return "Transferring";
    case SerialRunState::Finishing: return "Finishing";
    }
    return "?";
}

constexpr std::uint32_t kAppRate = 9600;
constexpr int kRateSelection = 9;
constexpr std::uint32_t kUpgradeRate = 115200;

const std::vector<ImageSegment>& serialSegments() {
    // Blocks of 1792, 1792 and 416 bytes, then one of 600.
    static const std::vector<ImageSegment> segments{{0x08000000, noise(4000, 21)}, {0x08002000, noise(600, 22)}};
    return segments;
}
// bytesSent × 100 ÷ imageSize after each block; a block counted twice would show here.
const std::vector<std::uint32_t> kSerialProgress{38, 77, 86, 100};

// The speed the port is left at: the run never closes it, and the speed is the last one the run
// set for the state it ended in.
std::uint32_t portRateAfter(SerialRunState lastState) {
    switch (lastState) {
    case SerialRunState::Idle:
    case SerialRunState::AwaitBoot: return kAppRate;
    case SerialRunState::Syncing:
    case SerialRunState::AwaitHandshake:
    case SerialRunState::AwaitSpeed: return kBootLoaderBaudRate;
    case SerialRunState::Transferring:
    case SerialRunState::Finishing: return kUpgradeRate;
    }
    return 0;
}

std::optional<std::uint8_t> serialHostCode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSerialFrameOverhead || bytes[0] != kHostSync || bytes[1] != kSync2) {
        return std::nullopt;
    }
    return bytes[2];
}

struct LineBytes {
    Bytes bytes;
    std::uint32_t rate = 0;
    bool faulted = false;
};

class SerialMatrixBench final : private SerialRunLink {
public:
    explicit SerialMatrixBench(const SerialCell& c)
        : cell(c), device(deviceConfig(c)), run(*this, timer, [] { return std::uint16_t{0x2468}; }) {
        device.SetTransmit([this](std::span<const std::uint8_t> bytes) {
            answers.push_back({{bytes.begin(), bytes.end()}, device.listeningRate(), false});
        });
        run.SetEventCallback(events.callable());
        run.SetHandshakeKey(kKey);
    }

    void drive() {
        run.PrepareUpgrade(makeImage(serialSegments()), dataBytes(serialSegments()), kAppRate, kRateSelection);
        run.StartUpgrade();
        for (int step = 0; step < kMaxSteps; ++step) {
            const SerialRunState state = run.runState();
            if (state != SerialRunState::Idle) {
                lastState = state;
            }
            if (failedInThread) {
                failedInThread = false;
                run.OnWriteFailed();
                continue;
            }
            if (!pending.empty()) {
                deliverNext();
                continue;
            }
            if (state == SerialRunState::Idle) {
                return;
            }
            if (!timer.armed()) {
                waitsForever = true;
                return;
            }
            (void)timer.FireNow();
        }
        // Out of steps (a run that syncs until it is stopped): what is on the line still arrives.
        while (!pending.empty()) {
            deliverNext();
        }
    }

    const SerialCell cell;
    SerialDeviceModel device;
    Events events;
    ManualTimer timer;
    SerialRun run;
    std::uint32_t portRate = kAppRate;
    SerialRunState lastState = SerialRunState::Idle;
    bool waitsForever = false;
    int writesAfterEnd = 0;
    int targetSendings = 0;

private:
    static SerialDeviceConfig deviceConfig(const SerialCell& c) {
        SerialDeviceConfig config;
        config.appBaudRate = kAppRate;
        config.key = kKey;
        config.addressHigh = 0x0800;
        // The device numbers blocks as it receives them, resends included: the second block and
        // its resends are blocks 2, 3 and 4.
        std::set<std::uint32_t> blocks;
        for (int i = 0; i < c.times; ++i) {
            blocks.insert(static_cast<std::uint32_t>(2 + i));
        }
        if (c.fault == Fault::Refused) {
            config.faults.refusedBlocks = blocks;
        } else if (c.fault == Fault::WrongSum) {
            config.faults.wrongSumBlocks = blocks;
        }
        return config;
    }

    bool isTarget(std::span<const std::uint8_t> bytes) {
        const auto code = serialHostCode(bytes);
        if (code == command::WriteBlock && !std::ranges::equal(bytes, lastBlock)) {
            ++blockNumber;
            lastBlock.assign(bytes.begin(), bytes.end());
        }
        switch (cell.state) {
        case SerialRunState::AwaitBoot: return code == command::EnterBoot;
        case SerialRunState::Syncing: return bytes.size() == 1 && bytes[0] == kWakeByte;
        case SerialRunState::AwaitHandshake: return code == command::Handshake;
        case SerialRunState::AwaitSpeed: return code == command::SetSpeed;
        case SerialRunState::Transferring: return code == command::WriteBlock && blockNumber == 2;
        case SerialRunState::Finishing: return code == command::Finish;
        case SerialRunState::Idle: break;
        }
        return false;
    }

    // Like the serial link: a write it takes is carried out on its own thread, which reports its
    // completion; a port that is gone fails that write there and reports the failure instead, and
    // the link refuses every later write at once.
    bool Write(std::span<const std::uint8_t> bytes) override {
        if (!events.results.empty() || events.stopped) {
            ++writesAfterEnd;
        }
        const bool faulted = isTarget(bytes) && ++targetSendings <= cell.times;
        if (portGone) {
            return false;
        }
        if (faulted && cell.fault == Fault::FailedWrite) {
            return false;
        }
        if (faulted && cell.fault == Fault::Unplug) {
            portGone = true;
            failedInThread = true;
            return true;
        }
        pending.push_back({{bytes.begin(), bytes.end()}, portRate, faulted});
        return true;
    }
    void SetBaudRate(std::uint32_t rate) override { portRate = rate; }

    void deliverNext() {
        const LineBytes sent = std::move(pending.front());
        pending.pop_front();
        const bool faulted = sent.faulted;
        if (!(faulted && cell.fault == Fault::NoAnswer)) {
            device.Receive(sent.bytes, sent.rate);
        }
        if (faulted) {
            tamper(answers);
        }
        if (faulted && cell.fault == Fault::Stop) {
            // The frame has reached the device and its answer is on the way back: the completion
            // and the answer arrive after Stop and must change nothing.
            run.StopUpgrade();
            events.stopped = true;
        }
        run.OnWriteComplete(sent.bytes.size());
        while (!answers.empty()) {
            const LineBytes answer = std::move(answers.front());
            answers.pop_front();
            if (sameLineRate(answer.rate, portRate)) {
                run.OnReceived(answer.bytes);
            }
        }
    }

    // What the device said back, bent the way the cell's fault bends it.
    void tamper(std::deque<LineBytes>& out) const {
        if (cell.fault == Fault::UnexpectedCode && out.empty()) {
            // No answer is due (EnterBoot): the device's application sends a frame anyway.
            out.push_back({buildSerialFrame(command::ReadBlock, {}, kDeviceSync), device.listeningRate(), true});
            return;
        }
        for (LineBytes& answer : out) {
            Bytes& bytes = answer.bytes;
            if (bytes.size() == 1) {
                if (cell.fault == Fault::WrongAnswer) {
                    bytes[0] = static_cast<std::uint8_t>(kWakeReply - 1);
                } else if (cell.fault == Fault::UnexpectedCode) {
                    bytes = buildSerialFrame(command::ReadBlock, {}, kDeviceSync);
                }
                continue;
            }
            const std::uint8_t code = bytes[2];
            Bytes payload(bytes.begin() + 5, bytes.end() - 1);
            switch (cell.fault) {
            case Fault::BadChecksum:
                bytes.back() = static_cast<std::uint8_t>(bytes.back() + 1);
                break;
            case Fault::UnexpectedCode:
                bytes = buildSerialFrame(command::ReadBlock, payload, kDeviceSync);
                break;
            case Fault::WrongAnswer:
                if (code == command::Handshake && payload.size() == 2) {
                    payload[1] = static_cast<std::uint8_t>(payload[1] + 1);
                } else if (code == command::SetSpeed && payload.size() == 1) {
                    payload[0] = 0;
                }
                bytes = buildSerialFrame(code, payload, kDeviceSync);
                break;
            default:
                break;
            }
        }
    }

    std::deque<LineBytes> pending;
    std::deque<LineBytes> answers;
    bool portGone = false;
    bool failedInThread = false;
    int blockNumber = 0;
    Bytes lastBlock;
};

class SerialFaultMatrix : public ::testing::TestWithParam<SerialCell> {};

TEST_P(SerialFaultMatrix, EndsAsTheProtocolSays) {
    const SerialCell& cell = GetParam();
    SerialMatrixBench bench(cell);
    bench.drive();

    ASSERT_FALSE(bench.waitsForever) << "waits forever in " << serialStateName(bench.lastState);
    EXPECT_GE(bench.targetSendings, 1) << "the fault never met its frame";
    if (cell.expect.kind == Expect::Kind::SyncsUntilStopped) {
        // Waking a boot loader that is not there goes on until the user stops it, on the timer.
        EXPECT_EQ(bench.run.runState(), SerialRunState::Syncing);
        EXPECT_TRUE(bench.timer.armed());
        EXPECT_TRUE(bench.events.results.empty());
        bench.run.StopUpgrade();
        bench.events.stopped = true;
        EXPECT_FALSE(bench.timer.armed());
        EXPECT_FALSE(bench.timer.FireNow());
    }
    EXPECT_EQ(bench.run.runState(), SerialRunState::Idle);
    EXPECT_FALSE(bench.timer.armed());
    EXPECT_EQ(bench.writesAfterEnd, 0);
    EXPECT_EQ(bench.events.afterStop, 0);
    EXPECT_EQ(bench.portRate, portRateAfter(bench.lastState));

    if (cell.expect.kind != Expect::Kind::Result) {
        EXPECT_TRUE(bench.events.results.empty());
        return;
    }
    EXPECT_EQ(bench.events.results, std::vector<std::uint32_t>{cell.expect.value});
    if (cell.expect.value == 1) {
        // Resent frames are counted once: in the progress (bytesSent), in the device's running
        // sum, which the run's own dataSum had to match, and in the flash.
        EXPECT_EQ(bench.events.progress, kSerialProgress);
        EXPECT_EQ(bench.device.dataSum(), sum16(serialSegments()));
        EXPECT_EQ(flashMismatch(bench.device.flash(), makeImage(serialSegments())), std::nullopt);
        EXPECT_EQ(bench.portRate, kUpgradeRate);
    }
}

using S = SerialRunState;
using F = Fault;
constexpr Expect kSerialOk = result(1);
constexpr Expect kSerialFailed = result(2);

// Cells left out, and why:
// - AwaitBoot and Syncing expect no frame back (EnterBoot has no answer, the boot loader replies
//   to a wake byte with a lone 0xA5), so a bad checksum, a refused block and a wrong sum cannot
//   happen there, nor a wrong answer to EnterBoot.
// - Refused and WrongSum belong to blocks, so to Transferring only; a wrong answer to a block is
//   one of those two.
// - Finish accepts any answer, so it has no wrong one.
// - Unplug means the port is removed; the device gone from a port that stays is NoAnswer. (The
//   window also stops a run whose port has left the port list; the run must end without it.)
const SerialCell kSerialCells[] = {
    // EnterBoot lost or not written: the application never starts its boot loader.
    {S::AwaitBoot, F::NoAnswer, 1, kSyncsUntilStopped},
    {S::AwaitBoot, F::UnexpectedCode, 1, kSerialOk},
    {S::AwaitBoot, F::FailedWrite, 1, kSyncsUntilStopped},
    {S::AwaitBoot, F::Unplug, 1, kSyncsUntilStopped},
    {S::AwaitBoot, F::Stop, 1, kStopped},

    // The wake bytes have no limit of sendings: the next one gets through.
    {S::Syncing, F::NoAnswer, 3, kSerialOk},
    {S::Syncing, F::WrongAnswer, 3, kSerialOk},
    {S::Syncing, F::UnexpectedCode, 3, kSerialOk},
    {S::Syncing, F::FailedWrite, 3, kSerialOk},
    {S::Syncing, F::Unplug, 1, kSyncsUntilStopped},
    {S::Syncing, F::Stop, 1, kStopped},

    {S::AwaitHandshake, F::NoAnswer, 2, kSerialOk},
    {S::AwaitHandshake, F::NoAnswer, 3, kSerialFailed},
    {S::AwaitHandshake, F::WrongAnswer, 1, kSerialOk},
    {S::AwaitHandshake, F::WrongAnswer, 3, kSerialFailed},
    {S::AwaitHandshake, F::BadChecksum, 2, kSerialOk},
    {S::AwaitHandshake, F::BadChecksum, 3, kSerialFailed},
    {S::AwaitHandshake, F::UnexpectedCode, 2, kSerialOk},
    {S::AwaitHandshake, F::UnexpectedCode, 3, kSerialFailed},
    {S::AwaitHandshake, F::FailedWrite, 2, kSerialOk},
    {S::AwaitHandshake, F::FailedWrite, 3, kSerialFailed},
    {S::AwaitHandshake, F::Unplug, 1, kSerialFailed},
    {S::AwaitHandshake, F::Stop, 1, kStopped},

    // A SetSpeed that was heard has moved the device to the new speed; a resend at 4800 bit/s
    // cannot reach it, so any fault in its answer fails the run.
    {S::AwaitSpeed, F::NoAnswer, 2, kSerialOk},
    {S::AwaitSpeed, F::NoAnswer, 3, kSerialFailed},
    {S::AwaitSpeed, F::WrongAnswer, 1, kSerialFailed},
    {S::AwaitSpeed, F::BadChecksum, 1, kSerialFailed},
    {S::AwaitSpeed, F::UnexpectedCode, 1, kSerialFailed},
    {S::AwaitSpeed, F::FailedWrite, 2, kSerialOk},
    {S::AwaitSpeed, F::FailedWrite, 3, kSerialFailed},
    {S::AwaitSpeed, F::Unplug, 1, kSerialFailed},
    {S::AwaitSpeed, F::Stop, 1, kStopped},

    {S::Transferring, F::NoAnswer, 1, kSerialOk},
    {S::Transferring, F::NoAnswer, 2, kSerialOk},
    {S::Transferring, F::NoAnswer, 3, kSerialFailed},
    {S::Transferring, F::BadChecksum, 1, kSerialOk},
    {S::Transferring, F::BadChecksum, 2, kSerialOk},
    {S::Transferring, F::BadChecksum, 3, kSerialFailed},
    {S::Transferring, F::Refused, 1, kSerialOk},
    {S::Transferring, F::Refused, 2, kSerialOk},
    {S::Transferring, F::Refused, 3, kSerialFailed},
    {S::Transferring, F::WrongSum, 1, kSerialOk},
    {S::Transferring, F::WrongSum, 2, kSerialOk},
    {S::Transferring, F::WrongSum, 3, kSerialFailed},
    {S::Transferring, F::UnexpectedCode, 1, kSerialOk},
    {S::Transferring, F::UnexpectedCode, 2, kSerialOk},
    {S::Transferring, F::UnexpectedCode, 3, kSerialFailed},
    {S::Transferring, F::FailedWrite, 2, kSerialOk},
    {S::Transferring, F::FailedWrite, 3, kSerialFailed},
    {S::Transferring, F::Unplug, 1, kSerialFailed},
    {S::Transferring, F::Stop, 1, kStopped},

    // A Finish that was heard has sent the device back to its application at its own speed: a
    // lost answer cannot be asked for again, and the run reports a failure although the device
    // took the whole image.
    {S::Finishing, F::NoAnswer, 2, kSerialOk},
    {S::Finishing, F::NoAnswer, 3, kSerialFailed},
    {S::Finishing, F::BadChecksum, 1, kSerialFailed},
    {S::Finishing, F::UnexpectedCode, 1, kSerialFailed},
    {S::Finishing, F::FailedWrite, 2, kSerialOk},
    {S::Finishing, F::FailedWrite, 3, kSerialFailed},
    {S::Finishing, F::Unplug, 1, kSerialFailed},
    {S::Finishing, F::Stop, 1, kStopped},
};

void PrintTo(const SerialCell& cell, std::ostream* out) {
    *out << serialStateName(cell.state) << " " << faultName(cell.fault) << " x" << cell.times;
}

std::string serialCellName(const ::testing::TestParamInfo<SerialCell>& cell) {
    return serialStateName(cell.param.state) + "_" + faultName(cell.param.fault) + "_x" +
           std::to_string(cell.param.times);
}

INSTANTIATE_TEST_SUITE_P(Cells, SerialFaultMatrix, ::testing::ValuesIn(kSerialCells), serialCellName);

// ---------------------------------------------------------------------------------------------
// HID run

// The state's frame: Handshake, the second BeginSegment, the third data report, EndOfData,
// Complete. The HID run never resends, so a fault hits its frame once.
struct HidCell {
    HidRunState state;
    Fault fault;
    Expect expect;
};

std::string hidStateName(HidRunState state) {
    switch (state) {
    case HidRunState::Idle: return "Idle";
    case HidRunState::AwaitHandshake: return "AwaitHandshake";
    case HidRunState::AwaitSegment: return "AwaitSegment";
    case HidRunState::Streaming: return "Streaming";
    case HidRunState::AwaitSum: return "AwaitSum";
    case HidRunState::AwaitComplete: return "AwaitComplete";
    }
    return "?";
}

constexpr std::uint16_t kReportLength = 65;  // 64 image bytes per data report

const std::vector<ImageSegment>& hidSegments() {
    static const std::vector<ImageSegment> segments{{0x08000000, noise(64 * 4, 31)}, {0x08000800, noise(64 * 4, 32)}};
    return segments;
}

bool isHidFrame(std::span<const std::uint8_t> bytes) {
    return bytes.size() <= 8 && bytes.size() >= kHidFrameOverhead && bytes[0] == kHostSync && bytes[1] == kSync2;
}

struct Report {
    Bytes bytes;
    bool faulted = false;
};

class HidMatrixBench final : private HidRunLink {
public:
    explicit HidMatrixBench(const HidCell& c)
        : cell(c), device(deviceConfig(c)), outputReport(kReportLength, 0),
          run(*this, timer, [] { return std::uint16_t{0x1357}; }) {
        device.SetTransmit([this](std::span<const std::uint8_t> report) {
            answers.push_back({{report.begin(), report.end()}, false});
        });
        run.SetEventCallback([this, inner = events.callable()](std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
            if (kind == 0) {
                openAtResult = isOpen;
            }
            inner(kind, value, extra);
        });
        run.SetHandshakeKey(kKey);
    }

    void drive() {
        run.PrepareUpgrade(makeImage(hidSegments()), dataBytes(hidSegments()));
        isOpen = true;
        started = run.StartUpgrade(1);
        for (int step = 0; step < kMaxSteps; ++step) {
            const HidRunState state = run.runState();
            if (state != HidRunState::Idle) {
                lastState = state;
            }
            if (!pending.empty()) {
                deliverNext();
                continue;
            }
            if (state == HidRunState::Idle) {
                return;
            }
            if (!timer.armed()) {
                waitsForever = true;
                return;
            }
            (void)timer.FireNow();
        }
        // Out of steps (a run that syncs until it is stopped): what is on the line still arrives.
        while (!pending.empty()) {
            deliverNext();
        }
    }

    const HidCell cell;
    HidBootloaderModel device;
    Events events;
    ManualTimer timer;
    Bytes outputReport;
    HidRun run;
    bool started = false;
    bool isOpen = false;
    std::optional<bool> openAtResult;
    HidRunState lastState = HidRunState::Idle;
    bool waitsForever = false;
    int writesAfterEnd = 0;
    bool targetMet = false;

private:
    static HidBootloaderConfig deviceConfig(const HidCell& c) {
        HidBootloaderConfig config;
        config.key = kKey;
        config.outputReportLength = kReportLength;
        config.inputReportLength = kReportLength;
        config.addressHigh = 0x0800;
        switch (c.fault) {
        case Fault::WrongAnswer: config.faults.wrongHandshakeAnswer = true; break;
        case Fault::Refused:
            if (c.state == HidRunState::AwaitSegment) {
                config.faults.refusedSegments = {2};
            } else {
                config.faults.failDataReport = 3;
            }
            break;
        case Fault::WrongSum: config.faults.wrongSum = true; break;
        default: break;
        }
        return config;
    }

    bool isTarget(std::span<const std::uint8_t> bytes) {
        if (!isHidFrame(bytes)) {
            return cell.state == HidRunState::Streaming && ++dataReports == 3;
        }
        switch (bytes[2]) {
        case command::Handshake: return cell.state == HidRunState::AwaitHandshake;
        case command::BeginSegment: return cell.state == HidRunState::AwaitSegment && ++segments == 2;
        case command::EndOfData: return cell.state == HidRunState::AwaitSum;
        case command::Complete: return cell.state == HidRunState::AwaitComplete;
        default: return false;
        }
    }

    // Like the HID link: a write it takes completes on its own thread; an unplugged device fails
    // that write there, without a completion, and the link refuses every later write at once.
    bool WriteReport(std::span<const std::uint8_t> bytes) override {
        if (!events.results.empty() || events.stopped) {
            ++writesAfterEnd;
        }
        if (!isOpen || gone || bytes.empty() || bytes.size() > OutputPayloadLength()) {
            return false;
        }
        const bool faulted = isTarget(bytes);
        targetMet = targetMet || faulted;
        if (faulted && cell.fault == Fault::FailedWrite) {
            return false;
        }
        if (faulted && cell.fault == Fault::Unplug) {
            gone = true;
            return true;
        }
        // Like the link's buffer: bytes past the new ones stay as earlier reports left them.
        std::copy(bytes.begin(), bytes.end(), outputReport.begin() + 1);
        pending.push_back({outputReport, faulted});
        return true;
    }
    std::uint16_t OutputPayloadLength() const override {
        return isOpen ? static_cast<std::uint16_t>(kReportLength - 1) : 0;
    }
    void Close() override { isOpen = false; }

    void deliverNext() {
        const Report sent = std::move(pending.front());
        pending.pop_front();
        const bool faulted = sent.faulted;
        const bool streaming = cell.state == HidRunState::Streaming;
        // A lost frame goes unanswered; a data report is never answered, so there the fault is a
        // write whose completion never comes.
        if (!(faulted && cell.fault == Fault::NoAnswer && !streaming)) {
            device.ReceiveOutputReport(sent.bytes);
        }
        if (faulted && cell.fault == Fault::UnexpectedCode) {
            if (streaming) {
                Bytes stray(kReportLength, 0);
                const Bytes frame = buildHidFrame(command::ReadBlock, {}, kDeviceSync);
                std::copy(frame.begin(), frame.end(), stray.begin() + 1);
                answers.push_back({stray, true});
            }
            for (Report& answer : answers) {
                answer.bytes[3] = command::ReadBlock;
            }
        }
        if (faulted && cell.fault == Fault::Stop) {
            run.StopUpgrade();
            events.stopped = true;
        }
        if (!(faulted && cell.fault == Fault::NoAnswer && streaming)) {
            run.OnWriteComplete();
        }
        while (!answers.empty()) {
            const Report answer = std::move(answers.front());
            answers.pop_front();
            run.OnInputReport(answer.bytes);
        }
    }

    std::deque<Report> pending;
    std::deque<Report> answers;
    bool gone = false;
    int dataReports = 0;
    int segments = 0;
};

class HidFaultMatrix : public ::testing::TestWithParam<HidCell> {};

TEST_P(HidFaultMatrix, EndsAsTheProtocolSays) {
    const HidCell& cell = GetParam();
    HidMatrixBench bench(cell);
    bench.drive();

    ASSERT_FALSE(bench.waitsForever) << "waits forever in " << hidStateName(bench.lastState);
    EXPECT_TRUE(bench.targetMet) << "the fault never met its frame";
    EXPECT_EQ(bench.run.runState(), HidRunState::Idle);
    EXPECT_FALSE(bench.timer.armed());
    // Every end closes the link, Stop included; a result is reported only once it is closed.
    EXPECT_FALSE(bench.isOpen);
    EXPECT_EQ(bench.writesAfterEnd, 0);
    EXPECT_EQ(bench.events.afterStop, 0);
    // Only a Handshake that cannot be written refuses the start.
    EXPECT_EQ(bench.started, !(cell.state == HidRunState::AwaitHandshake && cell.fault == Fault::FailedWrite));

    if (cell.expect.kind != Expect::Kind::Result) {
        EXPECT_TRUE(bench.events.results.empty());
        return;
    }
    EXPECT_EQ(bench.events.results, std::vector<std::uint32_t>{cell.expect.value});
    EXPECT_EQ(bench.openAtResult, std::optional<bool>(false));
    if (cell.expect.value == 0) {
        EXPECT_EQ(flashMismatch(bench.device.flash(), makeImage(hidSegments())), std::nullopt);
        EXPECT_EQ(bench.events.progress.back(), 100U);
    }
}

using H = HidRunState;

// Cells left out, and why:
// - HID frames carry no checksum: a corrupted answer is one that is not recognised, which is
//   NoAnswer.
// - Only the handshake has a wrong answer of its own: a wrong BeginSegment answer is a refused
//   segment, a wrong EndOfData answer a wrong sum, and Complete accepts any answer. Data
//   reports are not answered.
// - Refused belongs to segments and to data reports, WrongSum to EndOfData.
const HidCell kHidCells[] = {
    {H::AwaitHandshake, F::NoAnswer, result(6)},
    {H::AwaitHandshake, F::WrongAnswer, result(1)},
    {H::AwaitHandshake, F::UnexpectedCode, result(6)},
    {H::AwaitHandshake, F::FailedWrite, result(1)},
    {H::AwaitHandshake, F::Unplug, result(6)},
    {H::AwaitHandshake, F::Stop, kStopped},

    {H::AwaitSegment, F::NoAnswer, result(6)},
    {H::AwaitSegment, F::Refused, result(2)},
    {H::AwaitSegment, F::UnexpectedCode, result(6)},
    {H::AwaitSegment, F::FailedWrite, result(2)},
    {H::AwaitSegment, F::Unplug, result(6)},
    {H::AwaitSegment, F::Stop, kStopped},

    {H::Streaming, F::NoAnswer, result(6)},
    {H::Streaming, F::Refused, result(3)},
    // An answer the stream does not expect changes nothing: the data goes on.
    {H::Streaming, F::UnexpectedCode, result(0)},
    {H::Streaming, F::FailedWrite, result(6)},
    {H::Streaming, F::Unplug, result(6)},
    {H::Streaming, F::Stop, kStopped},

    {H::AwaitSum, F::NoAnswer, result(6)},
    {H::AwaitSum, F::WrongSum, result(4)},
    {H::AwaitSum, F::UnexpectedCode, result(6)},
    {H::AwaitSum, F::FailedWrite, result(4)},
    {H::AwaitSum, F::Unplug, result(6)},
    {H::AwaitSum, F::Stop, kStopped},

    {H::AwaitComplete, F::NoAnswer, result(6)},
    {H::AwaitComplete, F::UnexpectedCode, result(6)},
    {H::AwaitComplete, F::FailedWrite, result(5)},
    {H::AwaitComplete, F::Unplug, result(6)},
    {H::AwaitComplete, F::Stop, kStopped},
};

void PrintTo(const HidCell& cell, std::ostream* out) {
    *out << hidStateName(cell.state) << " " << faultName(cell.fault);
}

std::string hidCellName(const ::testing::TestParamInfo<HidCell>& cell) {
    return hidStateName(cell.param.state) + "_" + faultName(cell.param.fault);
}

INSTANTIATE_TEST_SUITE_P(Cells, HidFaultMatrix, ::testing::ValuesIn(kHidCells), hidCellName);

}  // namespace
}  // namespace tarvik::sim
