// HID upgrades of a 256 KiB image (four segments of 1023 data reports) through the device object,
// its link threads and the real thread timer, against a simulated boot loader behind a connection
// that is served as a host controller serves an interrupt endpoint: once per slot, every 1 ms (full
// speed) or 125 us (high speed). A write completes at the first slot boundary after it was handed
// over, or at once. The writing thread sleeps until then and is woken by a kernel timer, as a thread
// blocked in a hidraw write is woken by the transfer's completion. Reports the reports per second
// the stream achieves against the ideal of one per slot (a tool that is late for a boundary loses
// a slot), and with immediate completion the tool's own maximum: one report per turnaround, from a
// write's completion to the next report handed to the connection. The runs report to the program's
// own run control, which posts to a "user-interface thread".

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "control/run_control.h"
#include "images.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "platform/hid_backend.h"
#include "platform/serial_backend.h"
#include "platform/one_shot_timer.h"
#include "platform/sim/flash.h"
#include "platform/sim/hid_device_models.h"
#include "support/bench_support.h"
#include "support/bench_view.h"

namespace tarvik::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr HandshakeKey kKey{0x1021, 0x3456};
constexpr std::uint16_t kChallenge = 0x1234;
constexpr std::uint32_t kSegments = 4;
constexpr std::uint32_t kSegmentLength = 1023 * 64;
constexpr double kIdealGoal = 0.98;
constexpr double kOwnMaximumGoal = 8000;
constexpr auto kRunLimit = 60s;
const std::string kPath = "/dev/hidraw-bench#vid_5566&pid_0009";

// One write as the connection saw it.
struct WriteRecord {
    Clock::time_point handedOver;
    Clock::time_point completed;  // the end of its slot
    Clock::time_point woken;      // the writing thread ran again
    bool data = false;            // a data report of an open segment, not a command frame
};

// A boot loader behind a connection whose writes complete at slot boundaries. The device model
// runs inside Write when the report is handed over, so its work is hidden in the slot; with
// immediate completion it is part of the achieved rate but not of the tool's turnaround.
class SlottedBackend final : public HidBackend {
public:
    SlottedBackend(Clock::duration interval, sim::HidBootloaderConfig config)
        : interval_(interval), model_(std::move(config)) {
        model_.SetTransmit([this](std::span<const std::uint8_t> report) {
            inbox_.emplace_back(report.begin(), report.end());
            inboxWake_.notify_all();
        });
    }

    std::vector<HidInterfaceInfo> Enumerate() override { return {info()}; }
    std::optional<HidInterfaceInfo> Query(const std::string& path) override {
        return path == kPath ? std::optional(info()) : std::nullopt;
    }
    HidOpenResult Open(const std::string& path, bool, bool) override {
        HidOpenResult result;
        if (path != kPath) {
            result.error = HidOpenError::NotFound;
            return result;
        }
        {
            const std::lock_guard lock(mutex_);
            shut_ = false;
            inbox_.clear();
        }
        result.connection = std::make_unique<Connection>(*this);
        return result;
    }

    // Starts the record of writes afresh (a new upgrade over the same device).
    void ResetRecords() {
        const std::lock_guard lock(mutex_);
        records_.clear();
        records_.reserve(8192);
    }
    std::vector<WriteRecord> records() const {
        const std::lock_guard lock(mutex_);
        return records_;
    }
    // Once no connection is open.
    const sim::HidBootloaderModel& model() const { return model_; }

private:
    class Connection final : public HidConnection {
    public:
        explicit Connection(SlottedBackend& owner) : owner_(owner) {}
        ~Connection() override { Shutdown(); }

        int Read(std::span<std::uint8_t> report) override {
            std::unique_lock lock(owner_.mutex_);
            owner_.inboxWake_.wait(lock, [&] { return owner_.shut_ || !owner_.inbox_.empty(); });
            if (owner_.shut_) {
                return -1;
            }
            const Bytes next = std::move(owner_.inbox_.front());
            owner_.inbox_.pop_front();
            const std::size_t n = std::min(next.size(), report.size());
            std::copy_n(next.begin(), n, report.begin());
            return static_cast<int>(n);
        }

        bool Write(std::span<const std::uint8_t> report) override {
            const Clock::time_point handedOver = Clock::now();
            bool data = false;
            Clock::time_point completed = handedOver;
            {
                const std::lock_guard lock(owner_.mutex_);
                if (owner_.shut_) {
                    return false;
                }
                const std::uint32_t before = owner_.model_.counters().dataReports;
                owner_.model_.ReceiveOutputReport(report);
                data = owner_.model_.counters().dataReports != before;
                if (owner_.interval_ > Clock::duration::zero()) {
                    completed = owner_.NextSlotBoundary(handedOver);
                }
            }
            if (completed > handedOver) {
                // A completion interrupt wakes a blocked writer without the timer slack a sleep has.
                thread_local const bool tightened = (tightenTimerSlack(), true);
                (void)tightened;
                std::this_thread::sleep_until(completed);
            } else {
                completed = Clock::now();
            }
            const Clock::time_point woken = Clock::now();
            const std::lock_guard lock(owner_.mutex_);
            owner_.records_.push_back({handedOver, completed, woken, data});
            return !owner_.shut_;
        }

        bool SetOutputReport(std::span<const std::uint8_t> report) override {
            const std::lock_guard lock(owner_.mutex_);
            owner_.model_.ReceiveOutputReport(report);
            return true;
        }

        void Shutdown() override {
            {
                const std::lock_guard lock(owner_.mutex_);
                owner_.shut_ = true;
            }
            owner_.inboxWake_.notify_all();
        }

    private:
        SlottedBackend& owner_;
    };

    HidInterfaceInfo info() const {
        return HidInterfaceInfo{
            kPath, sim::HidBootloaderModel::kVendorId, sim::HidBootloaderModel::kProductId, 65, 65, 0};
    }

    // The first slot boundary after `handedOver`; slots keep one phase for the whole benchmark, from
    // the first write on.
    Clock::time_point NextSlotBoundary(Clock::time_point handedOver) {
        if (!phase_) {
            phase_ = handedOver;
        }
        const auto slots = (handedOver - *phase_) / interval_ + 1;
        return *phase_ + slots * interval_;
    }

    const Clock::duration interval_;
    mutable std::mutex mutex_;
    std::condition_variable inboxWake_;
    sim::HidBootloaderModel model_;
    std::deque<Bytes> inbox_;
    bool shut_ = false;
    std::optional<Clock::time_point> phase_;
    std::vector<WriteRecord> records_;
};

// The run control wants a serial device object too; this one has no ports.
class NoSerialPorts final : public SerialBackend {
public:
    std::vector<SerialPortInfo> ListPorts() override { return {}; }
    SerialOpenResult Open(const std::string&, std::uint32_t) override {
        SerialOpenResult result;
        result.error = SerialOpenError::NotFound;
        return result;
    }
};

// Segments 64 KiB apart, their data one stream of noise.
Bytes makeImage() {
    const Bytes data = sim::testing::noise(kSegments * kSegmentLength, 0x9E3779B9);
    std::vector<sim::ImageSegment> segments;
    for (std::uint32_t s = 0; s < kSegments; ++s) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(s * kSegmentLength);
        segments.push_back({s * 0x10000, Bytes(from, from + kSegmentLength)});
    }
    return sim::testing::makeImage(segments);
}

struct Stream {
    double reportsPerSecond = 0;  // achieved, within the segments' streams
    std::vector<double> turnaroundUs;  // completion -> next data report handed over
    std::vector<double> wakeUs;        // completion -> the writing thread runs again
    std::size_t reports = 0;
};

// The streams of data reports in `records`: runs of consecutive data reports (a segment each).
void addStreams(const std::vector<WriteRecord>& records, Stream& stream, Clock::duration& spanned, std::size_t& steps) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].data) {
            continue;
        }
        ++stream.reports;
        stream.wakeUs.push_back(toMicroseconds(records[i].woken - records[i].completed));
        if (i + 1 < records.size() && records[i + 1].data) {
            spanned += records[i + 1].handedOver - records[i].handedOver;
            ++steps;
            stream.turnaroundUs.push_back(toMicroseconds(records[i + 1].handedOver - records[i].completed));
        }
    }
}

std::optional<Stream> streamAt(Clock::duration interval, int upgrades, const Bytes& image, std::string& error) {
    sim::HidBootloaderConfig config;
    config.key = kKey;
    SlottedBackend backend(interval, config);
    NoSerialPorts noPorts;
    WinHidDevice device(backend, makeThreadTimer(), [] { return kChallenge; });
    UsartDevice serial(noPorts, makeThreadTimer(), [] { return kChallenge; });
    PackageInfo package;
    package.linkMode = 0;
    package.image = image;
    package.imageSize = kSegments * kSegmentLength;
    BenchView view;
    RunControl control(package, kKey, view, device, serial);

    // The device object is driven from the view's thread, as the window drives it from its own.
    view.RunOnViewThread([&] {
        control.hookUp();
        device.PrepareUpgrade(package.image, package.imageSize);
    });
    Stream stream;
    Clock::duration spanned{};
    std::size_t steps = 0;
    for (int run = 0; run < upgrades; ++run) {
        backend.ResetRecords();
        bool started = false;
        view.RunOnViewThread([&] {
            control.setRunning(true);
            // The boot loader arrives as on the bus: the control takes it into its slot and starts
            // the run, so that it also handles the run's result.
            control.onDeviceChange({DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, kPath});
            started = device.isOpen();
        });
        if (!started) {
            error = "the upgrade did not start";
            return std::nullopt;
        }
        const std::optional<std::uint32_t> result = view.WaitForResult(kRunLimit);
        // Whatever the run control does after the result is done before the next run.
        view.RunOnViewThread([&] { control.setRunning(false); });
        if (result != 0u) {
            error = result ? "the run ended with " + std::to_string(*result) : "the run did not end";
            return std::nullopt;
        }
        addStreams(backend.records(), stream, spanned, steps);
    }
    view.RunOnViewThread([&] { device.Close(); });
    if (const auto mismatch = sim::flashMismatch(backend.model().flash(), image)) {
        error = "the device's flash differs: " + *mismatch;
        return std::nullopt;
    }
    if (steps == 0) {
        error = "no data reports were streamed";
        return std::nullopt;
    }
    stream.reportsPerSecond = static_cast<double>(steps) / toSeconds(spanned);
    return stream;
}

std::string turnaroundText(const Stream& stream) {
    return "turnaround p50 " + fixed(percentile(stream.turnaroundUs, 50), 1) + " us, p99 " +
           fixed(percentile(stream.turnaroundUs, 99), 1) + " us";
}

}  // namespace
}  // namespace tarvik::bench

int main() {
    using namespace tarvik::bench;
    const Bytes image = makeImage();
    bool ok = true;
    struct Case {
        Clock::duration interval;
        int upgrades;
        const char* name;
    };
    const Case cases[] = {{1ms, 1, "1 ms"}, {125us, 3, "125 us"}, {Clock::duration::zero(), 20, "immediate"}};
    for (const Case& c : cases) {
        std::string error;
        const std::string load = loadAverage();
        const std::optional<Stream> stream = streamAt(c.interval, c.upgrades, image, error);
        if (!stream) {
            std::fprintf(stderr, "HID stream with write completion %s failed: %s\n", c.name, error.c_str());
            ok = false;
            continue;
        }
        if (c.interval > Clock::duration::zero()) {
            const double ideal = 1.0 / toSeconds(c.interval);
            const double ratio = stream->reportsPerSecond / ideal;
            printRow({std::string("HID stream, a slot every ") + c.name +
                          ", a write completes at the next slot boundary: reports/s",
                      fixed(stream->reportsPerSecond, 0), "ideal " + fixed(ideal, 0) + " (one per interval)",
                      fixed(ratio, 3), ">= " + fixed(kIdealGoal, 2), yesNo(ratio >= kIdealGoal)});
            std::printf("- HID with a slot every %s (load average before: %s): %zu data reports; the tool's %s, of "
                        "which the kernel's wake-up of the writing thread p50 %.1f us, p99 %.1f us.\n",
                        c.name, load.c_str(), stream->reports, turnaroundText(*stream).c_str(),
                        percentile(stream->wakeUs, 50), percentile(stream->wakeUs, 99));
        } else {
            const double own = 1e6 / mean(stream->turnaroundUs);
            printRow({"HID stream, writes complete at once: the tool's own maximum reports/s (1 / mean turnaround)",
                      fixed(own, 0), "", "", ">= " + fixed(kOwnMaximumGoal, 0), yesNo(own >= kOwnMaximumGoal)});
            std::printf("- HID with immediate completion (load average before: %s): %zu data reports; %s; with the "
                        "simulated boot loader's own work in each write, %.0f reports/s achieved.\n",
                        load.c_str(), stream->reports, turnaroundText(*stream).c_str(), stream->reportsPerSecond);
        }
    }
    return ok ? 0 : 1;
}
