// A running serial upgrade fed an adversarial answer stream. The input is a script: the simulated
// device's answers delivered whole, split, bent or dropped, or overtaking their write's completion;
// raw bytes and forged frames; writes lost on the line, refused or failing on the link's thread;
// expiries, Stop and Start. Afterwards an honest line carries the run to its end. Whatever comes:
// - a run reports at most one result, is Idle when it does, and says nothing once it has ended or
//   been stopped, nor writes anything;
// - it never waits for nothing: while not Idle its answer timer is armed or a write of it is still
//   to complete (or to fail);
// - it writes only wake bytes and well-formed frames that fit the link's buffer;
// - a success means that every block of the image was sent in order (resends aside), then Finish.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/manual_timer.h"
#include "fuzz_script.h"
#include "images.h"
#include "protocol/frames.h"
#include "protocol/serial_run.h"
#include "sim/flash_memory.h"
#include "sim/serial_device_model.h"

namespace tarvik::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ImageSegment;
using sim::testing::makeImage;
using sim::testing::noise;

constexpr HandshakeKey kKey{0x4E6D, 0x3039};
constexpr std::size_t kLinkBuffer = 2048;
// Far more than an honest run of the images below needs; a boot loader that never wakes keeps the
// run syncing until then.
constexpr int kHonestSteps = 300;

Bytes imageFor(std::uint8_t choice) {
    switch (choice % 5) {
    case 0:  // blocks of 1792 and 8, then one of 5
        return makeImage({{0x08000000, noise(1800, 1)}, {0x08001000, noise(5, 2)}});
    case 1:  // a segment without data
        return makeImage({{0x0100, {}}, {0x0200, noise(3, 3)}});
    case 2: {  // ends inside a header
        Bytes image = makeImage({{0x0000, noise(10, 4)}});
        image.insert(image.end(), {0x00, 0x00, 0x01});
        return image;
    }
    case 3: {  // ends inside a segment's data
        Bytes image = makeImage({{0x0000, noise(10, 5)}});
        image.resize(image.size() - 3);
        return image;
    }
    default:
        return {};
    }
}

// The WriteBlock payloads (address, then data) a whole image is sent in.
std::optional<std::vector<Bytes>> expectedBlocks(const Bytes& image) {
    const auto segments = sim::imageSegments(image);
    if (!segments) {
        return std::nullopt;
    }
    std::vector<Bytes> blocks;
    for (const ImageSegment& segment : *segments) {
        std::size_t sent = 0;
        do {
            const std::size_t n = std::min(segment.data.size() - sent, kMaxBlockData);
            const auto address = static_cast<std::uint16_t>(segment.address + sent);
            Bytes block{static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
            block.insert(block.end(), segment.data.begin() + static_cast<std::ptrdiff_t>(sent),
                         segment.data.begin() + static_cast<std::ptrdiff_t>(sent + n));
            blocks.push_back(std::move(block));
            sent += n;
        } while (sent < segment.data.size());
    }
    return blocks;
}

struct OnLine {
    Bytes bytes;
    std::uint32_t rate = 0;
};

class Harness final : private SerialRunLink {
public:
    explicit Harness(Script& in) : script(in), run(*this, timer, [] { return std::uint16_t{0x2B67}; }) {
        const std::uint8_t config = script.byte();
        image = imageFor(config);
        selection = static_cast<int>((config >> 3) % 16) - 1;
        appRate = (config & 0x80) != 0 ? 115200 : 9600;
        dataTotal = (script.byte() & 1) != 0 ? 0 : static_cast<std::uint32_t>(sim::testing::dataBytes(
                                                       sim::imageSegments(image).value_or(std::vector<ImageSegment>{})));
        upgradeRate = baudRates[baudIndexFor(selection)];

        sim::SerialDeviceConfig device;
        device.appBaudRate = appRate;
        device.key = kKey;
        model.emplace(device);
        model->SetTransmit([this](std::span<const std::uint8_t> bytes) {
            answers.push_back({{bytes.begin(), bytes.end()}, model->listeningRate()});
        });
        run.SetHandshakeKey(kKey);
        run.SetEventCallback([this](std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
            onEvent(kind, value, extra);
        });
    }

    void play() {
        freshStart();
        while (!script.done()) {
            step(script.byte());
            checkAfterStep();
        }
        honestLine();
        run.StopUpgrade();
        active = false;
        check(run.runState() == SerialRunState::Idle);
        check(!timer.armed());
    }

private:
    void step(std::uint8_t op) {
        switch (op % 16) {
        case 0: toDevice(true); break;
        case 1: toDevice(false); break;
        case 2: complete(); break;
        case 3:
            // The link's thread finds the port gone: no completion, later writes refused.
            if (!onLine.empty()) {
                onLine.pop_front();
                refuseWrites = true;
                run.OnWriteFailed();
            }
            break;
        case 4: answer(std::nullopt); break;
        case 5: answer(script.byte()); break;
        case 6: {
            const Bytes raw = script.bytes(script.byte() % 48);
            run.OnReceived(raw);
            break;
        }
        case 7: {
            const std::uint8_t code = script.byte() % 8;
            const Bytes payload = script.bytes(script.byte() % 6);
            run.OnReceived(buildSerialFrame(code, payload, kDeviceSync));
            break;
        }
        case 8:
            if (!answers.empty() && !answers.front().bytes.empty()) {
                Bytes& bytes = answers.front().bytes;
                bytes[script.byte() % bytes.size()] ^= static_cast<std::uint8_t>(script.byte() | 1);
            }
            break;
        case 9: (void)timer.FireNow(); break;
        case 10: timer.Advance(std::chrono::milliseconds(script.byte())); break;
        case 11: run.OnAnswerTimeout(); break;
        case 12:
            // The user stops: the window closes the port, and nothing of it arrives any more.
            run.StopUpgrade();
            active = false;
            dropLine();
            break;
        case 13:
            // Repeat: a new run on the port as the last one left it.
            startRun();
            break;
        case 14: freshStart(); break;
        default: refuseWrites = !refuseWrites; break;
        }
    }

    // Start: the port opened afresh at the application's speed.
    void freshStart() {
        run.StopUpgrade();
        active = false;
        dropLine();
        refuseWrites = false;
        portRate = appRate;
        run.PrepareUpgrade(image, dataTotal, appRate, selection);
        startRun();
    }

    void startRun() {
        active = true;
        result.reset();
        lastProgress = 0;
        blocks.clear();
        lastWrite.clear();
        sameWrites = 0;
        run.StartUpgrade();
    }

    void dropLine() {
        onLine.clear();
        owed.clear();
        answers.clear();
    }

    void toDevice(bool heard) {
        if (onLine.empty()) {
            return;
        }
        OnLine sent = std::move(onLine.front());
        onLine.pop_front();
        if (heard) {
            model->Receive(sent.bytes, sent.rate);
        }
        owed.push_back(sent.bytes.size());
    }

    void complete() {
        if (owed.empty()) {
            return;
        }
        const std::size_t count = owed.front();
        owed.pop_front();
        run.OnWriteComplete(count);
    }

    void answer(std::optional<std::uint8_t> splitAt) {
        if (answers.empty()) {
            return;
        }
        const OnLine got = std::move(answers.front());
        answers.pop_front();
        if (!sim::sameLineRate(got.rate, portRate)) {
            return;  // framing errors: the bytes never arrive as bytes
        }
        const std::span<const std::uint8_t> bytes(got.bytes);
        const std::size_t at = splitAt ? *splitAt % (bytes.size() + 1) : bytes.size();
        run.OnReceived(bytes.first(at));
        run.OnReceived(bytes.subspan(at));
    }

    // Carries every write, completion and answer in order and lets the timer run, until the run
    // ends or has had far more time than it needs.
    void honestLine() {
        refuseWrites = false;
        for (int i = 0; i < kHonestSteps; ++i) {
            if (!onLine.empty()) {
                toDevice(true);
            } else if (!owed.empty()) {
                complete();
            } else if (!answers.empty()) {
                answer(std::nullopt);
            } else if (run.runState() == SerialRunState::Idle) {
                return;
            } else {
                check(timer.FireNow());
            }
            checkAfterStep();
        }
    }

    void checkAfterStep() {
        const SerialRunState state = run.runState();
        if (result) {
            check(state == SerialRunState::Idle);
        }
        if (state != SerialRunState::Idle) {
            check(timer.armed() || !onLine.empty() || !owed.empty());
        }
    }

    void onEvent(std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
        check(extra == 0);
        check(active);
        if (kind == 1) {
            // Resends are not counted again, so the share only grows.
            check(value >= lastProgress && value <= 100);
            lastProgress = value;
            return;
        }
        check(kind == 0 && (value == 1 || value == 2));
        result = value;
        active = false;
        if (value == 1) {
            const auto expected = expectedBlocks(image);
            check(!image.empty() && expected.has_value());
            check(withoutRepeats(blocks) == withoutRepeats(*expected));
            check(lastWrite == serialFinishFrame());
            check(lastProgress == 100);
        }
    }

    bool Write(std::span<const std::uint8_t> bytes) override {
        check(active);
        check(!bytes.empty() && bytes.size() <= kLinkBuffer);
        if (bytes.size() == 1) {
            check(bytes[0] == kWakeByte);
        } else {
            check(bytes.size() >= kSerialFrameOverhead && bytes[0] == kHostSync && bytes[1] == kSync2);
            const std::size_t length = (std::size_t{bytes[3]} << 8) | bytes[4];
            check(length + kSerialFrameOverhead == bytes.size());
            check(serialChecksum(bytes.subspan(1, bytes.size() - 2)) == bytes.back());
            if (bytes[2] == command::WriteBlock) {
                blocks.emplace_back(bytes.begin() + 5, bytes.end() - 1);
            }
            // Every frame is sent at most three times in a row; only the wake byte repeats freely.
            sameWrites = std::ranges::equal(bytes, lastWrite) ? sameWrites + 1 : 1;
            check(sameWrites <= kMaxSendings);
        }
        lastWrite.assign(bytes.begin(), bytes.end());
        if (refuseWrites) {
            return false;
        }
        onLine.push_back({lastWrite, portRate});
        return true;
    }

    void SetBaudRate(std::uint32_t rate) override {
        // The application's speed comes back only for the EnterBoot of a run after the first.
        check(rate == kBootLoaderBaudRate || rate == upgradeRate || rate == appRate);
        portRate = rate;
    }

    Script& script;
    ManualTimer timer;
    SerialRun run;
    std::optional<sim::SerialDeviceModel> model;
    Bytes image;
    int selection = 0;
    std::uint32_t appRate = 0;
    std::uint32_t dataTotal = 0;
    std::uint32_t upgradeRate = 0;

    std::uint32_t portRate = 0;
    bool refuseWrites = false;
    std::deque<OnLine> onLine;      // written, not yet on the device's side
    std::deque<std::size_t> owed;   // completions the link still has to report
    std::deque<OnLine> answers;     // the device's answers on their way back

    bool active = false;
    std::optional<std::uint32_t> result;
    std::uint32_t lastProgress = 0;
    std::vector<Bytes> blocks;
    Bytes lastWrite;
    int sameWrites = 0;
};

}  // namespace
}  // namespace tarvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvik::fuzz::Script script(std::span<const std::uint8_t>(data, size));
    tarvik::fuzz::Harness harness(script);
    harness.play();
    return 0;
}
