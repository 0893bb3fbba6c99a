// A running HID upgrade fed adversarial input reports. The input is a script: the simulated boot
// loader's answers delivered, bent or dropped, or overtaking their write's completion; raw and
// forged reports of any length; writes lost, refused, or cut off by an unplug; expiries, Stop and
// Start, also while a run is active. Afterwards an honest link carries the run to its end.
// Whatever comes:
// - a run reports at most one result, with the link already closed, is Idle when it does, and
//   says nothing once it has ended or been stopped, nor writes anything;
// - while it is not Idle its 5000 ms answer timer is armed: it never waits for nothing;
// - it writes a data report only once every earlier write has completed;
// - no report field is read past the end of a report (ASan sees that);
// - a success means the writes were exactly the protocol's sequence for the image: Handshake,
//   each segment's BeginSegment and data reports, EndOfData, Complete.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/manual_timer.h"
#include "fuzz_script.h"
#include "images.h"
#include "protocol/frames.h"
#include "protocol/hid_run.h"
#include "sim/hid_device_models.h"

namespace tarvik::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::testing::makeImage;
using sim::testing::noise;

constexpr HandshakeKey kKey{0x1D2B, 0x7E01};
constexpr std::uint16_t kChallenge = 0x1357;
constexpr int kHonestSteps = 600;
// Data bytes per report: too short for a frame, odd, a full-speed device's, the most there is.
constexpr std::uint16_t kPayloadLengths[] = {4, 7, 8, 13, 16, 64, 255};
// Input reports as long as the output ones, or cut short of the answer fields.
constexpr std::uint16_t kShortInputLengths[] = {4, 5, 6, 7};

Bytes imageFor(std::uint8_t choice) {
    switch (choice % 6) {
    case 0: return makeImage({{0x08000000, noise(64, 1)}, {0x08000800, noise(32, 2)}});
    case 1: return makeImage({{0x0000, noise(20, 3)}, {0x0040, noise(7, 4)}});  // not whole reports
    case 2: return makeImage({{0x0010, {}}, {0x0020, noise(16, 5)}});
    case 3: {  // ends inside a header
        Bytes image = makeImage({{0x0000, noise(16, 6)}});
        image.insert(image.end(), {0x00, 0x00});
        return image;
    }
    case 4: {  // a length of 65552, of which the device is told the low 16 bits
        Bytes image{0x00, 0x00, 0x30, 0x00, 0x00, 0x01, 0x00, 0x10};
        const Bytes data = noise(16, 7);
        image.insert(image.end(), data.begin(), data.end());
        return image;
    }
    default: return {};
    }
}

std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

// Every write of a successful run, in order; empty when the image cannot be sent whole. Reports
// are always full: only past the end of the image is a report filled with zeros, and a segment that
// does not fill its last report can only be the last one.
std::optional<std::vector<Bytes>> expectedWrites(const Bytes& image, std::size_t payload, std::uint8_t singleRun) {
    std::vector<Bytes> writes{hidHandshakeFrame(kChallenge)};
    std::size_t pos = 0;
    do {
        if (pos > image.size() || image.size() - pos < 8) {
            return std::nullopt;
        }
        const auto header = std::span<const std::uint8_t>(image).subspan(pos, 8);
        const auto address = static_cast<std::uint16_t>(bigEndian32(header.first(4)));
        const auto length = static_cast<std::uint16_t>(bigEndian32(header.subspan(4)));
        pos += 8;
        if (image.size() - pos < length || (length % payload != 0 && image.size() - pos != length)) {
            return std::nullopt;
        }
        writes.push_back(hidBeginSegmentFrame(address, length));
        for (std::size_t sent = 0; sent < length; sent += payload) {
            Bytes report(payload, 0);
            for (std::size_t i = 0; i < payload && pos + i < image.size(); ++i) {
                report[i] = image[pos + i];
            }
            writes.push_back(std::move(report));
            pos += payload;
        }
    } while (pos < image.size());
    writes.push_back(hidEndOfDataFrame());
    writes.push_back(hidCompleteFrame(singleRun));
    return writes;
}

class Harness final : private HidRunLink {
public:
    explicit Harness(Script& in) : script(in), run(*this, timer, [] { return kChallenge; }) {
        const std::uint8_t config = script.byte();
        image = imageFor(config);
        singleRun = (config & 0x80) != 0 ? 0 : 1;
        const std::uint8_t lengths = script.byte();
        payload = kPayloadLengths[lengths % std::size(kPayloadLengths)];
        sim::HidBootloaderConfig device;
        device.key = kKey;
        device.outputReportLength = static_cast<std::uint16_t>(payload + 1);
        device.inputReportLength = (lengths & 0x80) != 0 ? kShortInputLengths[(lengths >> 3) % 4] : 65;
        model.emplace(device);
        model->SetTransmit([this](std::span<const std::uint8_t> report) { answers.emplace_back(report.begin(), report.end()); });
        run.SetHandshakeKey(kKey);
        run.SetEventCallback([this](std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
            onEvent(kind, value, extra);
        });
    }

    void play() {
        run.PrepareUpgrade(image, 96);
        start();
        while (!script.done()) {
            step(script.byte());
            checkAfterStep();
        }
        honestLink();
        run.StopUpgrade();
        active = false;
        check(run.runState() == HidRunState::Idle);
        check(!timer.armed() && !isOpen);
    }

private:
    void step(std::uint8_t op) {
        switch (op % 16) {
        case 0: toDevice(true); break;
        case 1: toDevice(false); break;
        case 2: complete(); break;
        case 3: answer(); break;
        case 4: {
            const Bytes raw = script.bytes(script.byte() % 72);
            run.OnInputReport(raw);
            break;
        }
        case 5: {
            // An answer-shaped report of any length, code and fields.
            Bytes report{0, kDeviceSync, kSync2, static_cast<std::uint8_t>(script.byte() % 8)};
            const Bytes rest = script.bytes(script.byte() % 8);
            report.insert(report.end(), rest.begin(), rest.end());
            run.OnInputReport(report);
            break;
        }
        case 6:
            if (!answers.empty() && !answers.front().empty()) {
                Bytes& report = answers.front();
                report[script.byte() % report.size()] ^= static_cast<std::uint8_t>(script.byte() | 1);
            }
            break;
        case 7: (void)timer.FireNow(); break;
        case 8: timer.Advance(std::chrono::milliseconds(std::size_t{script.byte()} * 40)); break;
        case 9: run.OnAnswerTimeout(); break;
        case 10:
            run.StopUpgrade();
            active = false;
            check(!isOpen);
            break;
        case 11:
            // The window opens the next boot-loader device; refused while a run holds the link.
            if (run.runState() == HidRunState::Idle) {
                start();
            } else {
                check(!run.StartUpgrade(singleRun));
            }
            break;
        case 12: refuseWrites = !refuseWrites; break;
        case 13:
            // Unplugged: what is under way is lost, and nothing more can be written.
            onLine.clear();
            owed = 0;
            answers.clear();
            refuseWrites = true;
            break;
        case 14: run.PrepareUpgrade(image, 96); break;  // ignored while a run is active
        default: answersFirst = !answersFirst; break;
        }
    }

    void start() {
        isOpen = true;
        refuseWrites = false;
        active = true;
        result.reset();
        writes.clear();
        const bool started = run.StartUpgrade(singleRun);
        check(started == !result.has_value());
    }

    void toDevice(bool heard) {
        if (onLine.empty()) {
            return;
        }
        Bytes report{0};
        report.insert(report.end(), onLine.front().begin(), onLine.front().end());
        // Like the link's buffer: the rest of a short frame's report is zeros here.
        report.resize(payload + 1, 0);
        onLine.pop_front();
        ++owed;
        if (heard) {
            model->ReceiveOutputReport(report);
        }
        if (answersFirst) {
            answer();
        }
    }

    void complete() {
        if (owed == 0) {
            return;
        }
        --owed;
        run.OnWriteComplete();
    }

    void answer() {
        if (answers.empty()) {
            return;
        }
        const Bytes report = std::move(answers.front());
        answers.pop_front();
        run.OnInputReport(report);
    }

    void honestLink() {
        refuseWrites = false;
        answersFirst = false;
        for (int i = 0; i < kHonestSteps; ++i) {
            if (!onLine.empty()) {
                toDevice(true);
            } else if (owed > 0) {
                complete();
            } else if (!answers.empty()) {
                answer();
            } else if (run.runState() == HidRunState::Idle) {
                return;
            } else {
                check(timer.FireNow());
            }
            checkAfterStep();
        }
        check(run.runState() == HidRunState::Idle);
    }

    void checkAfterStep() {
        if (run.runState() == HidRunState::Idle) {
            check(!timer.armed() && !isOpen);
        } else {
            check(timer.armedDelay() == HidRun::kAnswerTimeout);
        }
    }

    void onEvent(std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
        check(extra == 0);
        check(active);
        if (kind == 1) {
            return;
        }
        check(kind == 0 && value <= 6);
        check(!isOpen);
        result = value;
        active = false;
        if (value == 0) {
            const auto expected = expectedWrites(image, payload, singleRun);
            check(expected.has_value() && writes == *expected);
        }
    }

    // Like the HID link: refuses what does not fit the report and anything once closed; once
    // closed it delivers nothing more of what was under way.
    bool WriteReport(std::span<const std::uint8_t> bytes) override {
        check(active);
        // Data reports go out one at a time: the next only once the link has reported the last
        // write done, even when an answer overtook that report. (Frames are at most 8 bytes, so
        // with longer reports a write of a whole report is data.)
        if (payload > 8 && bytes.size() == payload) {
            check(onLine.empty() && owed == 0);
        }
        writes.emplace_back(bytes.begin(), bytes.end());
        if (!isOpen || refuseWrites || bytes.empty() || bytes.size() > OutputPayloadLength()) {
            return false;
        }
        onLine.emplace_back(bytes.begin(), bytes.end());
        return true;
    }
    std::uint16_t OutputPayloadLength() const override { return isOpen ? payload : 0; }
    void Close() override {
        isOpen = false;
        onLine.clear();
        owed = 0;
        answers.clear();
    }

    Script& script;
    ManualTimer timer;
    HidRun run;
    std::optional<sim::HidBootloaderModel> model;
    Bytes image;
    std::uint8_t singleRun = 1;
    std::uint16_t payload = 0;

    bool isOpen = false;
    bool refuseWrites = false;
    bool answersFirst = false;
    std::deque<Bytes> onLine;
    std::size_t owed = 0;
    std::deque<Bytes> answers;

    bool active = false;
    std::optional<std::uint32_t> result;
    std::vector<Bytes> writes;
};

}  // namespace
}  // namespace tarvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvik::fuzz::Script script(std::span<const std::uint8_t>(data, size));
    tarvik::fuzz::Harness harness(script);
    harness.play();
    return 0;
}
