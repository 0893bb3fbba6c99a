// A whole serial upgrade of a 256 KiB image through the device object and the real Linux serial
// link on the slave side of a pty, against a simulated device on the master side that paces the
// line as a UART does: every byte takes 10 bit times to arrive, both ways, one frame after the
// other. Reports the data rate of the block phase against the protocol's ceiling for the same
// frames at the same rate, and the tool's reaction time: from the read that brought the last byte
// of an answer to the next frame handed to the kernel. The run reports to the program's own run
// control, which posts to a "user-interface thread".

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/one_shot_timer.h"
#include "control/run_control.h"
#include "images.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "platform/hid_backend.h"
#include "platform/linux/tty_backend.h"
#include "protocol/frames.h"
#include "pty.h"
#include "sim/flash_memory.h"
#include "sim/serial_device_model.h"
#include "support/bench_support.h"
#include "support/bench_view.h"

namespace tarvik::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kImageData = 256 * 1024;
constexpr std::uint32_t kAppRate = 115200;
constexpr HandshakeKey kKey{0x1021, 0x3456};
constexpr std::uint16_t kChallenge = 0x1234;
// A WriteBlock answer: sync, 0xFF, code, two length bytes, status, the two sum bytes, checksum.
constexpr std::size_t kBlockAnswerBytes = kSerialFrameOverhead + 3;
// A WriteBlock frame around its data: the frame's overhead and the two address bytes.
constexpr std::size_t kBlockFraming = kSerialFrameOverhead + 2;
constexpr double kCeilingGoal = 0.97;
constexpr double kReactionGoalUs = 500;
constexpr auto kRunLimit = 120s;

Clock::duration wireTime(std::size_t bytes, std::uint32_t rate) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000'000 / rate);
}

using testing::Pty;

// The real backend with a clock at the seam between the link and the kernel: the moment each Read
// returned bytes and the moment each Write was handed over. It also notes the line rate of every
// write, so the device on the master side hears each byte at the rate it was sent at.
class MeasuringBackend final : public SerialBackend {
public:
    struct WriteRecord {
        Clock::time_point at;
        std::size_t size = 0;
        std::uint8_t code = 0xFF;  // the frame's command; 0xFF for a lone byte
        std::uint32_t rate = 0;
        // Since the last read that brought bytes, when one came after the previous write.
        std::optional<Clock::duration> reaction;
    };

    explicit MeasuringBackend(SerialBackend& inner) : inner_(inner) {}

    std::vector<SerialPortInfo> ListPorts() override { return inner_.ListPorts(); }

    SerialOpenResult Open(const std::string& portName, std::uint32_t baudRate) override {
        SerialOpenResult result = inner_.Open(portName, baudRate);
        if (result.connection) {
            rate_ = baudRate;
            result.connection = std::make_unique<Connection>(std::move(result.connection), *this);
        }
        return result;
    }

    // A run of bytes the link wrote: how many, at what rate, and when they were handed over.
    struct Sent {
        std::size_t count = 0;
        std::uint32_t rate = 0;
        Clock::time_point at;
    };

    // The next `count` bytes the master reads, in runs of one write each.
    std::vector<Sent> TakeSent(std::size_t count) {
        const std::lock_guard lock(mutex_);
        std::vector<Sent> out;
        while (count > 0 && !pending_.empty()) {
            Sent& front = pending_.front();
            const std::size_t n = std::min(count, front.count);
            out.push_back({n, front.rate, front.at});
            count -= n;
            front.count -= n;
            if (front.count == 0) {
                pending_.pop_front();
            }
        }
        if (count > 0) {
            out.push_back({count, 0, Clock::now()});  // bytes nobody wrote: the device hears noise
        }
        return out;
    }

    std::vector<WriteRecord> writes() const {
        const std::lock_guard lock(mutex_);
        return writes_;
    }

    // When each read that brought bytes returned to the link.
    std::vector<Clock::time_point> reads() const {
        const std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    class Connection final : public SerialConnection {
    public:
        Connection(std::unique_ptr<SerialConnection> inner, MeasuringBackend& owner)
            : inner_(std::move(inner)), owner_(owner) {}

        int Read(std::span<std::uint8_t> buffer) override {
            const int n = inner_->Read(buffer);
            if (n > 0) {
                owner_.NoteRead(Clock::now());
            }
            return n;
        }

        // The link hands a frame over with StartWrite and passes what the kernel did not take to
        // Write; a frame counts once, when its first bytes go.
        int StartWrite(std::span<const std::uint8_t> bytes) override {
            owner_.NoteWrite(bytes, Clock::now());
            started_ = true;
            return inner_->StartWrite(bytes);
        }

        int Write(std::span<const std::uint8_t> bytes) override {
            if (!std::exchange(started_, false)) {
                owner_.NoteWrite(bytes, Clock::now());
            }
            return inner_->Write(bytes);
        }

        bool SetBaudRate(std::uint32_t rate) override {
            const bool set = inner_->SetBaudRate(rate);
            if (set) {
                owner_.rate_.store(rate, std::memory_order_release);
            }
            return set;
        }
        bool TakeErrorFlags() override { return inner_->TakeErrorFlags(); }
        void PurgeOutput() override { inner_->PurgeOutput(); }
        void Shutdown() override { inner_->Shutdown(); }

    private:
        std::unique_ptr<SerialConnection> inner_;
        MeasuringBackend& owner_;
        bool started_ = false;  // one write at a time: StartWrite, then Write
    };

    void NoteRead(Clock::time_point at) {
        lastRead_.store(at.time_since_epoch().count(), std::memory_order_release);
        const std::lock_guard lock(mutex_);
        reads_.push_back(at);
    }

    void NoteWrite(std::span<const std::uint8_t> bytes, Clock::time_point at) {
        WriteRecord record;
        record.at = at;
        record.size = bytes.size();
        if (bytes.size() >= 3 && bytes[0] == kHostSync && bytes[1] == kSync2) {
            record.code = bytes[2];
        }
        record.rate = rate_.load(std::memory_order_acquire);
        const Clock::time_point lastRead{Clock::duration(lastRead_.load(std::memory_order_acquire))};
        const std::lock_guard lock(mutex_);
        if (lastRead > lastWrite_) {
            record.reaction = at - lastRead;
        }
        lastWrite_ = at;
        writes_.push_back(record);
        pending_.push_back({bytes.size(), record.rate, at});
    }

    SerialBackend& inner_;
    std::atomic<std::uint32_t> rate_{0};
    std::atomic<Clock::rep> lastRead_{0};
    mutable std::mutex mutex_;
    Clock::time_point lastWrite_{};
    std::vector<WriteRecord> writes_;
    std::vector<Clock::time_point> reads_;
    std::deque<Sent> pending_;
};

// The simulated device on the master side. What the host writes reaches the device model only
// once the line has carried it: a UART starts sending the moment the driver has the bytes, so the
// line time (10 bit times a byte, after whatever was still on the line) runs from the link's
// write, and the pty's own delay on the way in is hidden in it. What the device answers goes to
// the host once its own bytes have crossed the line. Its
// thread runs in the real-time class where allowed, so its timing does not depend on the
// machine's other work; how late it was anyway is reported.
class PacedDevice {
public:
    PacedDevice(int master, MeasuringBackend& sent, sim::SerialDeviceConfig config)
        : master_(master), sent_(sent), model_(std::move(config)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        model_.SetTransmit([this](std::span<const std::uint8_t> bytes) {
            const Clock::time_point start = std::max(now_, outFree_);
            outFree_ = start + wireTime(bytes.size(), model_.listeningRate());
            releases_.push_back({outFree_, Bytes(bytes.begin(), bytes.end()), 0});
        });
        thread_ = std::thread([this] { Run(); });
    }
    ~PacedDevice() {
        Stop();
        ::close(stop_);
    }
    PacedDevice(const PacedDevice&) = delete;
    PacedDevice& operator=(const PacedDevice&) = delete;

    void Stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
    }

    // Once stopped.
    const sim::SerialDeviceModel& model() const { return model_; }
    const std::vector<double>& lateUs() const { return lateUs_; }
    // When each answer was written to the master.
    const std::vector<Clock::time_point>& released() const { return released_; }
    bool realTime() const { return realTime_; }

private:
    struct Event {
        Clock::time_point at;
        Bytes bytes;
        std::uint32_t rate;
    };
    static constexpr auto kSpin = 300us;

    void Run() {
        tightenTimerSlack();
        realTime_ = tryRealTimePriority();
        bool masterOpen = true;
        std::array<std::uint8_t, 4096> buffer{};
        while (true) {
            const std::optional<Clock::time_point> next = NextDue();
            timespec timeout{};
            const timespec* limit = nullptr;
            if (next) {
                const auto wait = std::max(Clock::duration::zero(), *next - kSpin - Clock::now());
                timeout.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
                timeout.tv_nsec = static_cast<long>((wait % 1s).count());
                limit = &timeout;
            }
            std::array<pollfd, 2> fds = {pollfd{masterOpen ? master_ : -1, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
            if (::ppoll(fds.data(), fds.size(), limit, nullptr) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const ssize_t n = ::read(master_, buffer.data(), buffer.size());
                if (n > 0) {
                    Arrived(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
                }
            } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                masterOpen = false;  // the slave is closed: only what is scheduled remains
            }
            while (const auto due = NextDue()) {
                if (*due - Clock::now() > kSpin) {
                    break;
                }
                waitUntil(*due, kSpin);
                RunDue();
            }
        }
    }

    // The bytes entered the line when they were written, or when the bytes before them had left it.
    void Arrived(std::span<const std::uint8_t> bytes) {
        std::size_t offset = 0;
        for (const auto& sent : sent_.TakeSent(bytes.size())) {
            const Clock::time_point start = std::max(sent.at, inFree_);
            inFree_ = start + (sent.rate == 0 ? Clock::duration::zero() : wireTime(sent.count, sent.rate));
            const auto part = bytes.subspan(offset, sent.count);
            deliveries_.push_back({inFree_, Bytes(part.begin(), part.end()), sent.rate});
            offset += sent.count;
        }
    }

    std::optional<Clock::time_point> NextDue() const {
        std::optional<Clock::time_point> next;
        if (!deliveries_.empty()) {
            next = deliveries_.front().at;
        }
        if (!releases_.empty() && (!next || releases_.front().at < *next)) {
            next = releases_.front().at;
        }
        return next;
    }

    void RunDue() {
        const bool release =
            !releases_.empty() && (deliveries_.empty() || releases_.front().at <= deliveries_.front().at);
        if (release) {
            const Event event = std::move(releases_.front());
            releases_.pop_front();
            [[maybe_unused]] const ssize_t n = ::write(master_, event.bytes.data(), event.bytes.size());
            const Clock::time_point now = Clock::now();
            released_.push_back(now);
            lateUs_.push_back(toMicroseconds(now - event.at));
            return;
        }
        const Event event = std::move(deliveries_.front());
        deliveries_.pop_front();
        // The answer is timed from the moment the frame was complete, however late this thread is.
        now_ = event.at;
        model_.Receive(event.bytes, event.rate);
    }

    int master_;
    MeasuringBackend& sent_;
    sim::SerialDeviceModel model_;
    int stop_;
    std::deque<Event> deliveries_;
    std::deque<Event> releases_;
    Clock::time_point inFree_{};
    Clock::time_point outFree_{};
    Clock::time_point now_{};
    std::vector<double> lateUs_;
    std::vector<Clock::time_point> released_;
    bool realTime_ = false;
    std::thread thread_;
};

// The run control wants a HID device object too; this one sees no devices.
class NoHidDevices final : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Enumerate() override { return {}; }
    std::optional<HidInterfaceInfo> Query(const std::string&) override { return std::nullopt; }
    HidOpenResult Open(const std::string&, bool, bool) override {
        HidOpenResult result;
        result.error = HidOpenError::NotFound;
        return result;
    }
};

struct Outcome {
    std::uint32_t rate = 0;
    double dataRate = 0;     // image bytes per second over the block phase
    double ceilingRate = 0;  // the same over the time the line needs for the same frames
    double wholeRunSeconds = 0;
    std::size_t blocks = 0;
    // Per block, how much longer it took than the line needs.
    double excessPerBlockUs = 0;
    std::vector<double> reactionsUs;
    // Block phase: from an answer written to the master to the link's read returning it (the
    // kernel's pty and the wake-up of the link's read thread), and the device's own lateness.
    std::vector<double> deliveryUs;
    std::vector<double> deviceLateUs;
    bool deviceRealTime = false;
};

std::optional<Outcome> upgradeAt(int selection, const Bytes& image, std::string& error) {
    Outcome outcome;
    outcome.rate = baudRates[static_cast<std::size_t>(selection)];
    Pty pty;
    if (!pty.ok()) {
        error = "no pseudo-terminal";
        return std::nullopt;
    }
    ::setenv("TARVIK_EXTRA_PORTS", pty.slave().c_str(), 1);
    TtyBackend tty;
    MeasuringBackend backend(tty);
    NoHidDevices noDevices;

    sim::SerialDeviceConfig config;
    config.appBaudRate = kAppRate;
    config.key = kKey;

    UsartDevice device(backend, makeThreadTimer(), [] { return kChallenge; });
    WinHidDevice hid(noDevices, makeThreadTimer(), [] { return kChallenge; });
    PackageInfo package;
    package.linkMode = 1;
    package.serialBaudRate = kAppRate;
    package.image = image;
    package.imageSize = static_cast<std::uint32_t>(kImageData);
    BenchView view;
    RunControl control(package, kKey, view, hid, device);

    // The device object is driven from the view's thread, as the window drives it from its own.
    bool opened = false;
    view.RunOnViewThread([&] {
        control.hookUp();
        control.setRunning(true);
        opened = device.Open("Virtual Port (" + pty.slave() + ")", kAppRate);
    });
    if (!opened) {
        error = "the link did not open " + pty.slave();
        return std::nullopt;
    }
    PacedDevice peer(pty.master(), backend, config);
    const Clock::time_point started = Clock::now();
    view.RunOnViewThread([&] {
        device.PrepareUpgrade(package.image, package.imageSize, kAppRate, selection);
        device.StartUpgrade();
    });
    const std::optional<std::uint32_t> result = view.WaitForResult(kRunLimit);
    outcome.wholeRunSeconds = toSeconds(Clock::now() - started);
    // Stop, as the user would after a failure; after a success the run control has closed the port.
    view.RunOnViewThread([&] { control.setRunning(false); });
    peer.Stop();

    if (result != 1u) {
        error = result ? "the run ended with " + std::to_string(*result) : "the run did not end";
        return std::nullopt;
    }
    if (const auto mismatch = sim::flashMismatch(peer.model().flash(), image)) {
        error = "the device's flash differs: " + *mismatch;
        return std::nullopt;
    }
    const sim::SerialDeviceCounters& counters = peer.model().counters();
    if (counters.garbledBytes != 0 || counters.resentBlocks != 0 || counters.badChecksums != 0) {
        error = "the line was not clean (garbled, resent or bad frames)";
        return std::nullopt;
    }

    const std::vector<MeasuringBackend::WriteRecord> writes = backend.writes();
    std::optional<std::size_t> first;
    std::optional<std::size_t> finish;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (!first && writes[i].code == command::WriteBlock) {
            first = i;
        }
        if (first && writes[i].code == command::Finish) {
            finish = i;
        }
    }
    if (!first || !finish) {
        error = "no block phase in the writes";
        return std::nullopt;
    }
    // The line's time for every block and its answer, at the rate the blocks went at.
    Clock::duration ceiling{};
    std::size_t data = 0;
    for (std::size_t i = *first; i < *finish; ++i) {
        ceiling += wireTime(writes[i].size + kBlockAnswerBytes, writes[i].rate);
        data += writes[i].size - kBlockFraming;
        ++outcome.blocks;
    }
    const Clock::duration measured = writes[*finish].at - writes[*first].at;
    outcome.excessPerBlockUs = toMicroseconds(measured - ceiling) / static_cast<double>(outcome.blocks);
    const Clock::time_point phaseStart = writes[*first].at;
    const Clock::time_point phaseEnd = writes[*finish].at;
    const std::vector<Clock::time_point>& released = peer.released();
    for (const Clock::time_point read : backend.reads()) {
        if (read < phaseStart || read > phaseEnd) {
            continue;
        }
        const auto after = std::upper_bound(released.begin(), released.end(), read);
        if (after != released.begin()) {
            outcome.deliveryUs.push_back(toMicroseconds(read - *std::prev(after)));
        }
    }
    for (std::size_t i = 0; i < released.size(); ++i) {
        if (released[i] >= phaseStart && released[i] <= phaseEnd) {
            outcome.deviceLateUs.push_back(peer.lateUs()[i]);
        }
    }
    outcome.dataRate = static_cast<double>(data) / toSeconds(measured);
    outcome.ceilingRate = static_cast<double>(data) / toSeconds(ceiling);
    for (const auto& write : writes) {
        if (write.reaction) {
            outcome.reactionsUs.push_back(toMicroseconds(*write.reaction));
        }
    }
    outcome.deviceRealTime = peer.realTime();
    return outcome;
}

}  // namespace
}  // namespace tarvik::bench

int main() {
    using namespace tarvik;
    using namespace tarvik::bench;
    const Bytes image = sim::testing::makeImage({{0, sim::testing::noise(kImageData, 0x12345678)}});
    bool ok = true;
    // The fast rate is run three times, for more answers to take the reaction's tail from.
    struct Case {
        int selection;
        int upgrades;
    };
    for (const Case c : {Case{9, 1}, Case{12, 3}}) {
        const std::string at = std::to_string(baudRates[static_cast<std::size_t>(c.selection)]) + " bit/s";
        const std::string load = loadAverage();
        std::vector<Outcome> outcomes;
        for (int run = 0; run < c.upgrades; ++run) {
            std::string error;
            std::optional<Outcome> outcome = upgradeAt(c.selection, image, error);
            if (!outcome) {
                std::fprintf(stderr, "serial upgrade at %s failed: %s\n", at.c_str(), error.c_str());
                ok = false;
                break;
            }
            outcomes.push_back(std::move(*outcome));
        }
        if (outcomes.size() != static_cast<std::size_t>(c.upgrades)) {
            continue;
        }
        std::sort(outcomes.begin(), outcomes.end(), [](const Outcome& a, const Outcome& b) {
            return a.dataRate / a.ceilingRate < b.dataRate / b.ceilingRate;
        });
        const Outcome& median = outcomes[outcomes.size() / 2];
        std::vector<double> reactions;
        std::vector<double> deliveries;
        std::vector<double> late;
        for (const Outcome& outcome : outcomes) {
            reactions.insert(reactions.end(), outcome.reactionsUs.begin(), outcome.reactionsUs.end());
            deliveries.insert(deliveries.end(), outcome.deliveryUs.begin(), outcome.deliveryUs.end());
            late.insert(late.end(), outcome.deviceLateUs.begin(), outcome.deviceLateUs.end());
        }
        const double ratio = median.dataRate / median.ceilingRate;
        const std::string upgrades = c.upgrades == 1 ? "" : ", median of " + std::to_string(c.upgrades) + " upgrades";
        printRow({"Serial upgrade at " + at + ", 256 KiB: data rate of the block phase" + upgrades,
                  fixed(median.dataRate, 0) + " B/s",
                  "protocol ceiling " + fixed(median.ceilingRate, 0) + " B/s (" + std::to_string(median.blocks) +
                      " blocks of up to 1792 B + 8 B framing out, 9 B answer back)",
                  fixed(ratio, 3), ">= " + fixed(kCeilingGoal, 2), yesNo(ratio >= kCeilingGoal)});
        const double p99 = percentile(reactions, 99);
        printRow({"Serial reaction at " + at + " (answer read -> next frame to the kernel), " +
                      std::to_string(reactions.size()) + " answers",
                  "p50 " + fixed(percentile(reactions, 50), 0) + " us, p99 " + fixed(p99, 0) + " us, max " +
                      fixed(percentile(reactions, 100), 0) + " us",
                  "", "", "p99 <= " + fixed(kReactionGoalUs, 0) + " us", yesNo(p99 <= kReactionGoalUs)});
        std::printf("- Serial at %s (load average before: %s): whole upgrade %.2f s (EnterBoot, wake bytes, handshake "
                    "and SetSpeed at 4800 bit/s, the blocks, Finish). Each block took %.0f us longer than the line "
                    "needs; means per block: the tool's reaction %.0f us, the answer from the device's write to the "
                    "link's read (pty and read-thread wake-up) %.0f us (p99 %.0f us), the simulated device late by "
                    "%.0f us (%s thread).\n",
                    at.c_str(), load.c_str(), median.wholeRunSeconds, median.excessPerBlockUs, mean(reactions),
                    mean(deliveries), percentile(deliveries, 99), mean(late),
                    median.deviceRealTime ? "real-time" : "normal");
    }
    return ok ? 0 : 1;
}
