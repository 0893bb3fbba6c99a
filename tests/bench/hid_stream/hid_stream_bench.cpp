// HID upgrades of a 256 KiB image (four segments of 1023 data reports) through the run control,
// the device object, its link threads and the real thread timer, on the simulated platform: the run
// control finds the boot loader and starts its run in its slot as it does in the program. The
// simulated bus carries one report to the device per frame, every 1 ms (full speed) or 125 us (high
// speed), or hands reports over at once: a write completes at the first frame boundary after it was
// handed over, when the report reaches the device. The writing thread waits until then and is woken
// by a kernel timer, as a thread blocked in a hidraw write is woken by the transfer's completion.
// Reports the reports per second the stream achieves against the ideal of one per frame (a tool
// that is late for a boundary loses a frame), and with immediate completion the tool's own maximum:
// one report per turnaround, from a write's completion to the next report handed to the
// connection. The runs report to the program's own run control, which posts to a
// "user-interface thread".

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/one_shot_timer.h"
#include "control/run_control.h"
#include "images.h"
#include "links/current_platform.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "platform/hid_backend.h"
#include "platform/serial_backend.h"
#include "sim/flash_memory.h"
#include "sim/sim_platform.h"
#include "support/bench_support.h"
#include "support/bench_view.h"

namespace tarvik::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr HandshakeKey kKey{0x1021, 0x3456};
constexpr std::uint16_t kChallenge = 0x1234;
constexpr std::uint32_t kSegments = 4;
constexpr std::uint32_t kSegmentLength = 1023 * 64;
constexpr std::size_t kReportLength = 65;
constexpr double kIdealGoal = 0.98;
constexpr double kOwnMaximumGoal = 8000;
constexpr auto kRunLimit = 60s;

// One write as the connection saw it.
struct WriteRecord {
    Clock::time_point handedOver;
    Clock::time_point completed;  // the start of the frame that carried it
    Clock::time_point woken;      // the writing thread ran again
    std::array<std::uint8_t, kReportLength> report{};
};

// The simulated platform's HID interfaces, with a clock read on each side of every write: the seam
// between the tool and the system, as in the serial benchmark. The bus's frame for the write comes
// from the simulated world, which gave it. Nothing else of the program is changed.
class TimedBackend final : public HidBackend {
public:
    TimedBackend(HidBackend& inner, sim::World& world) : inner_(inner), world_(world) {}

    // The device whose writes are timed.
    void Watch(sim::SimDeviceId device) { device_ = device; }

    std::vector<HidInterfaceInfo> Enumerate() override { return inner_.Enumerate(); }
    std::optional<HidInterfaceInfo> Query(const std::string& path) override { return inner_.Query(path); }
    DeviceIdentity Identify(const std::string& path) override { return inner_.Identify(path); }
    HidOpenResult Open(const std::string& path, bool forRead, bool forWrite) override {
        HidOpenResult result = inner_.Open(path, forRead, forWrite);
        if (result.connection) {
            result.connection = std::make_unique<Connection>(*this, std::move(result.connection));
        }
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

private:
    class Connection final : public HidConnection {
    public:
        Connection(TimedBackend& owner, std::unique_ptr<HidConnection> inner)
            : owner_(owner), inner_(std::move(inner)) {}

        int Read(std::span<std::uint8_t> report) override { return inner_->Read(report); }
        bool SetOutputReport(std::span<const std::uint8_t> report) override {
            return inner_->SetOutputReport(report);
        }
        void Shutdown() override { inner_->Shutdown(); }
        DeviceIdentity Identify() const override { return inner_->Identify(); }

        bool Write(std::span<const std::uint8_t> report) override {
            // A completion interrupt wakes a blocked writer without the timer slack a sleep has.
            thread_local const bool tightened = (tightenTimerSlack(), true);
            (void)tightened;
            WriteRecord record;
            std::copy_n(report.begin(), std::min(report.size(), record.report.size()), record.report.begin());
            record.handedOver = Clock::now();
            const bool written = inner_->Write(report);
            record.woken = Clock::now();
            // On an unpaced bus the write completes when the device has taken the report.
            record.completed = owner_.world_.lastHidFrame(owner_.device_).value_or(record.woken);
            const std::lock_guard lock(owner_.mutex_);
            owner_.records_.push_back(record);
            return written;
        }

    private:
        TimedBackend& owner_;
        std::unique_ptr<HidConnection> inner_;
    };

    HidBackend& inner_;
    sim::World& world_;
    sim::SimDeviceId device_ = 0;
    mutable std::mutex mutex_;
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

// The image's data, one stream of noise, and the image: four segments 64 KiB apart.
Bytes makeData() { return sim::testing::noise(kSegments * kSegmentLength, 0x9E3779B9); }

Bytes makeImage(const Bytes& data) {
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

// The data reports among `records`: the writes that carry the image's next 64 bytes, in order (a
// command frame matching the noise is out of the question).
std::vector<bool> dataReports(const std::vector<WriteRecord>& records, const Bytes& data) {
    std::vector<bool> isData(records.size(), false);
    std::size_t next = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& payload = records[i].report;
        if (next + payload.size() - 1 <= data.size() &&
            std::equal(payload.begin() + 1, payload.end(), data.begin() + static_cast<std::ptrdiff_t>(next))) {
            isData[i] = true;
            next += payload.size() - 1;
        }
    }
    return isData;
}

// The streams of data reports in `records`: runs of consecutive data reports (a segment each).
void addStreams(const std::vector<WriteRecord>& records, const Bytes& data, Stream& stream, Clock::duration& spanned,
                std::size_t& steps) {
    const std::vector<bool> isData = dataReports(records, data);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!isData[i]) {
            continue;
        }
        ++stream.reports;
        stream.wakeUs.push_back(toMicroseconds(records[i].woken - records[i].completed));
        if (i + 1 < records.size() && isData[i + 1]) {
            spanned += records[i + 1].handedOver - records[i].handedOver;
            ++steps;
            stream.turnaroundUs.push_back(toMicroseconds(records[i + 1].handedOver - records[i].completed));
        }
    }
}

std::optional<Stream> streamAt(Clock::duration interval, int upgrades, const Bytes& data, const Bytes& image,
                               std::string& error) {
    sim::World& world = sim::simPlatform().world();
    world.setHidFrameLength(std::chrono::duration_cast<std::chrono::microseconds>(interval));
    sim::HidBootloaderConfig config;
    config.key = kKey;
    const sim::SimDeviceId bootLoader = world.plugHidBootloader(config);
    // Pulled out again once everything below is gone, whichever way the case ends: the next case has
    // a device of its own, and no run control sees it go.
    const struct Unplug {
        sim::World& world;
        sim::SimDeviceId id;
        ~Unplug() { world.unplugHid(id); }
    } unplug{world, bootLoader};
    TimedBackend backend(currentPlatform().hid(), world);
    backend.Watch(bootLoader);
    NoSerialPorts noPorts;
    WinHidDevice device(backend, makeThreadTimer(), [] { return kChallenge; });
    UsartDevice serial(noPorts, makeThreadTimer(), [] { return kChallenge; });
    PackageInfo package;
    package.linkMode = 0;
    package.image = image;
    package.imageSize = kSegments * kSegmentLength;
    BenchView view;
    RunControl control(package, kKey, view, device, serial);

    view.RunOnViewThread([&] { control.hookUp(); });
    Stream stream;
    Clock::duration spanned{};
    std::size_t steps = 0;
    for (int run = 0; run < upgrades; ++run) {
        backend.ResetRecords();
        // Start, as the user presses it: the control finds the boot loader and starts its run in
        // its one slot, and stops by itself once that run's result has been handled.
        std::size_t started = 0;
        view.RunOnViewThread([&] {
            control.onStartStop();
            started = control.runsUnderWay();
        });
        if (started != 1) {
            error = "the run control started " + std::to_string(started) + " runs";
            return std::nullopt;
        }
        const std::optional<std::uint32_t> result = view.WaitForResult(kRunLimit);
        bool stillRunning = false;
        view.RunOnViewThread([&] { stillRunning = control.running(); });
        if (result != 0u) {
            error = result ? "the run ended with " + std::to_string(*result) : "the run did not end";
            return std::nullopt;
        }
        if (stillRunning) {
            error = "the run control kept running after its one run";
            return std::nullopt;
        }
        addStreams(backend.records(), data, stream, spanned, steps);
    }
    const std::optional<sim::SimHidDeviceState> state = world.hidDevice(bootLoader);
    if (!state) {
        error = "the boot loader left the bus";
        return std::nullopt;
    }
    if (const auto mismatch = sim::flashMismatch(state->flash, image)) {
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
    // The run control finds its devices through the process's platform: the simulated one, before
    // anything asks for it.
    ::setenv("TARVIK_PLATFORM", "sim", 1);
    const Bytes data = makeData();
    const Bytes image = makeImage(data);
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
        const std::optional<Stream> stream = streamAt(c.interval, c.upgrades, data, image, error);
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
