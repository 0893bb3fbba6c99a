// The product's Linux backend, HID link and HID run against uhid devices of the guest's kernel.
// Runs inside the QEMU guest as root, after the guest kernel checks.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_models.h"
#include "links/win_hid_device.h"
#include "platform/linux/linux_platform.h"

namespace tarvik::kerneltest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Generous: only a hang reaches them, even under software emulation.
constexpr auto kDeadline = 15s;
// A whole upgrade run takes longer than any single wait.
constexpr auto kRunDeadline = 30s;

constexpr std::uint16_t kAppVendorId = 0x4d3a;
constexpr std::uint16_t kAppProductId = 0x0b1c;
// Given both to the boot-loader model (in MakeBootLoader) and to the product (in Upgrade). The two
// must match for the handshake to pass.
constexpr HandshakeKey kKey{0x1D0B, 0x7A31};

// Builds the path the product's HID layer lists for a collection. For node "/dev/hidraw0", ids
// 0x4d3a and 0x0b1c and collection 2, it gives "/dev/hidraw0#vid_4d3a&pid_0b1c&col02". The suffix
// has 24 characters and fits the buffer.
std::string hidPath(const std::string& node, std::uint16_t vendorId, std::uint16_t productId, int collection) {
    char text[64];
    std::snprintf(text, sizeof text, "#vid_%04x&pid_%04x&col%02d", vendorId, productId, collection);
    return node + text;
}

// A unique name per device, so that a test never finds a node of an earlier one.
std::string uniqueName(const char* prefix) {
    // The counter is shared by every test in the process, giving names such as "app-1" and then
    // "boot-2".
    static int counter = 0;
    return std::string(prefix) + "-" + std::to_string(++counter);
}

// What the device monitor reported, for the test thread to wait on.
class ChangeLog {
public:
    // Called on the monitor's thread.
    void Add(const DeviceChange& change) {
        std::lock_guard lock(mutex_);
        changes_.push_back(change);
        changed_.notify_all();
    }
    // Matches only HidInterface changes with this exact kind and path. Changes recorded before the
    // call count too, so the order of the waits does not matter.
    bool WaitFor(DeviceChange::Kind kind, const std::string& path, std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            return std::any_of(changes_.begin(), changes_.end(), [&](const DeviceChange& c) {
                return c.kind == kind && c.deviceClass == DeviceChange::DeviceClass::HidInterface && c.path == path;
            });
        });
    }
    std::string Describe() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const DeviceChange& c : changes_) {
            text += (c.kind == DeviceChange::Kind::Arrival ? "  arrival " : "  removal ") + c.path + "\n";
        }
        return text.empty() ? "  (nothing)\n" : text;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeviceChange> changes_;
};

// The run's events.
class EventLog {
public:
    // The callback captures this, so the log must outlive every run that might call it, which
    // Upgrade's Uninstall ensures. Kind 0 is a result and any other kind is progress. Only the
    // number of non-zero extras is kept.
    RunEvent Callback() {
        return [this](std::uint32_t kind, std::uint32_t value, std::int32_t extra) {
            std::lock_guard lock(mutex_);
            (kind == 0 ? results_ : progress_).push_back(value);
            extras_ += extra != 0 ? 1 : 0;
            changed_.notify_all();
        };
    }
    // Returns the first result, not the latest.
    std::optional<std::uint32_t> WaitForResult(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return !results_.empty(); })) {
            return std::nullopt;
        }
        return results_.front();
    }
    std::vector<std::uint32_t> Results() {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<std::uint32_t> Progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    int Extras() {
        std::lock_guard lock(mutex_);
        return extras_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> results_;
    std::vector<std::uint32_t> progress_;
    int extras_ = 0;
};

struct Segment {
    std::uint16_t address;
    std::vector<std::uint8_t> data;
};

// Segments of whole 64-byte reports, filled with bytes that differ from report to report, so that
// a lost, repeated or misplaced report shows in the flashed content.
std::vector<Segment> TestSegments() {
    // 48, 16 and 4 reports make 3072, 1024 and 256 bytes, 4352 in all, or 68 data reports.
    std::vector<Segment> segments = {{0x0800, {}}, {0x4000, {}}, {0xF000, {}}};
    const std::size_t reports[] = {48, 16, 4};
    // A fixed seed gives the same content on every run.
    std::uint32_t state = 0x2545F491;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        segments[s].data.resize(reports[s] * 64);
        for (std::uint8_t& byte : segments[s].data) {
            // A linear congruential step. The byte comes from the higher bits, since the low bits
            // of such a generator repeat after a short cycle.
            state = state * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>(state >> 16);
        }
    }
    return segments;
}

// Per segment: a 4-byte big-endian address, a 4-byte big-endian length, then the data. The segment
// at 0x0800 with 3072 bytes begins 00 00 08 00 00 00 0C 00.
std::vector<std::uint8_t> ImageOf(const std::vector<Segment>& segments) {
    std::vector<std::uint8_t> image;
    for (const Segment& s : segments) {
        const std::uint32_t length = static_cast<std::uint32_t>(s.data.size());
        for (const std::uint32_t field : {static_cast<std::uint32_t>(s.address), length}) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                image.push_back(static_cast<std::uint8_t>(field >> shift));
            }
        }
        image.insert(image.end(), s.data.begin(), s.data.end());
    }
    return image;
}

// Data bytes only, headers excluded: 4352 for TestSegments.
std::size_t DataBytes(const std::vector<Segment>& segments) {
    std::size_t total = 0;
    for (const Segment& s : segments) {
        total += s.data.size();
    }
    return total;
}

// The process's threads. The link's read and write-completion threads must end once the run is
// over, on the node's error when the device is gone.
std::size_t ThreadCount() {
    // If /proc/self/task cannot be read, the count stops where the error occurred, at 0 when the
    // directory cannot be opened.
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// Polls every 5 ms, since threads leave /proc/self/task only after they exit.
bool WaitForThreadCountAtMost(std::size_t count, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (ThreadCount() > count) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A one-line summary, then each error indented on its own line.
std::string Describe(const BootLoaderLog& log) {
    std::string text = "boot loader saw " + std::to_string(log.handshakes) + " handshake(s), " +
                       std::to_string(log.segments) + " segment(s), " + std::to_string(log.dataReports) +
                       " data report(s), sum " + std::to_string(log.sum) +
                       (log.completeFlag ? ", Complete " + std::to_string(*log.completeFlag) : ", no Complete") +
                       (log.unplugged ? ", unplugged" : "");
    for (const std::string& error : log.errors) {
        text += "\n  " + error;
    }
    return text;
}

// Searches a fresh enumeration and gives nullopt when the path is not listed.
std::optional<HidInterfaceInfo> EnumeratedInfo(const std::string& path) {
    for (HidInterfaceInfo& info : linuxPlatform().hid().Enumerate()) {
        if (info.path == path) {
            return std::move(info);
        }
    }
    return std::nullopt;
}

// Overrides the key with kKey so the product's handshake matches. Failures are reported through
// ADD_FAILURE with a null return, and `node` is set only on success.
std::unique_ptr<BootLoaderModel> MakeBootLoader(BootLoaderConfig config, std::string& node) {
    config.multiplier = kKey.multiplier;
    config.addend = kKey.addend;
    std::string error;
    auto model = BootLoaderModel::Create(config, error);
    if (!model) {
        ADD_FAILURE() << "cannot create the boot loader: " << error;
        return nullptr;
    }
    const auto found = model->device().WaitForHidraw(kDeadline);
    if (!found) {
        ADD_FAILURE() << "the boot loader got no hidraw node";
        return nullptr;
    }
    node = *found;
    return model;
}

TEST(Discovery, FindsApplicationCollectionAndBootLoaderWithDescriptorReportLengths) {
    std::string error;
    auto application = ApplicationModel::Create({uniqueName("app"), kAppVendorId, kAppProductId, {}}, error);
    ASSERT_TRUE(application) << error;
    const auto appNode = application->device().WaitForHidraw(kDeadline);
    ASSERT_TRUE(appNode);
    std::string bootNode;
    auto bootLoader = MakeBootLoader({uniqueName("boot")}, bootNode);
    ASSERT_TRUE(bootLoader);

    // The stale entry shows that a find replaces the list's contents instead of appending to them.
    HidPathList paths{"left over"};
    ASSERT_TRUE(WinHidDevice::FindByCollection(paths, kAppVendorId, kAppProductId, 0, 2));
    EXPECT_THAT(paths, ElementsAre(hidPath(*appNode, kAppVendorId, kAppProductId, 2)));
    ASSERT_TRUE(WinHidDevice::FindByIds(paths, kBootVendorId, kBootProductId));
    EXPECT_THAT(paths, ElementsAre(hidPath(bootNode, kBootVendorId, kBootProductId, 1),
                                   hidPath(bootNode, kBootVendorId, kBootProductId, 2)));
    EXPECT_TRUE(WinHidDevice::PathHasIds(paths[0], kBootVendorId, kBootProductId));
    EXPECT_FALSE(WinHidDevice::FindByInterface(paths, kAppVendorId, kAppProductId, 1))
        << "a device that is not composite has interface 0 only";

    // Each collection's lengths, report id byte included, as the descriptors give them.
    struct Expected {
        std::string path;
        VendorCollection collection;
    };
    const std::vector<Expected> expected = {
        {hidPath(*appNode, kAppVendorId, kAppProductId, 1), kApplicationCollections[0]},
        {hidPath(*appNode, kAppVendorId, kAppProductId, 2), kApplicationCollections[1]},
        {hidPath(bootNode, kBootVendorId, kBootProductId, 1), kBootCollections[0]},
        {hidPath(bootNode, kBootVendorId, kBootProductId, 2), kBootCollections[1]},
    };
    // Enumerated lengths include the report id byte, and a zero length stays zero: 64 payload
    // bytes give 65.
    const auto plus1 = [](std::uint16_t bytes) { return static_cast<std::uint16_t>(bytes == 0 ? 0 : bytes + 1); };
    WinHidDevice& device = WinHidDevice::Instance();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        const auto info = EnumeratedInfo(e.path);
        ASSERT_TRUE(info) << "not enumerated";
        EXPECT_EQ(info->inputReportLength, plus1(e.collection.inputBytes));
        EXPECT_EQ(info->outputReportLength, plus1(e.collection.outputBytes));
        EXPECT_EQ(info->featureReportLength, plus1(e.collection.featureBytes));
        ASSERT_TRUE(device.Open(e.path));
        // The open device gives the output length without the report id.
        EXPECT_EQ(device.OutputPayloadLength(), e.collection.outputBytes);
        device.Close();
    }
}

TEST(EnterBoot, ReachesApplicationWhichComesBackAsBootLoaderThatTheMonitorReports) {
    ChangeLog changes;
    // The monitor starts before the device exists, so the application's arrival is recorded.
    auto monitor = WinHidDevice::RegisterHidNotification([&](const DeviceChange& c) { changes.Add(c); });
    ASSERT_TRUE(monitor) << "the device monitor did not start";

    std::string error;
    const std::string bootName = uniqueName("boot");
    auto application = ApplicationModel::Create(
        {uniqueName("app"), kAppVendorId, kAppProductId, {bootName, kKey.multiplier, kKey.addend}}, error);
    ASSERT_TRUE(application) << error;
    const auto appNode = application->device().WaitForHidraw(kDeadline);
    ASSERT_TRUE(appNode);
    const std::string appPath = hidPath(*appNode, kAppVendorId, kAppProductId, 2);
    ASSERT_TRUE(changes.WaitFor(DeviceChange::Kind::Arrival, appPath, kDeadline)) << changes.Describe();

    HidPathList paths;
    ASSERT_TRUE(WinHidDevice::FindByCollection(paths, kAppVendorId, kAppProductId, 0, 2));
    ASSERT_THAT(paths, ElementsAre(appPath));
    WinHidDevice& device = WinHidDevice::Instance();
    ASSERT_TRUE(device.Open(paths[0]));
    const std::uint8_t enterBoot[] = {0x55, 0xFF, 0x00, 0x00};
    // The expected output below shows what reaches the device: 65 bytes, report id 2, these four
    // bytes, then zeros.
    device.SetOutputReport(enterBoot);
    // Closed before waiting, since the restart destroys this device.
    device.Close();

    BootLoaderModel* bootLoader = application->WaitForBootLoader(kDeadline, error);
    ASSERT_TRUE(bootLoader) << error;
    std::vector<std::uint8_t> expectedReport(65, 0);
    std::copy(std::begin(enterBoot), std::end(enterBoot), expectedReport.begin() + 1);
    expectedReport[0] = 2;
    EXPECT_THAT(application->Outputs(), ElementsAre(expectedReport));

    const auto bootNode = bootLoader->device().WaitForHidraw(kDeadline);
    ASSERT_TRUE(bootNode);
    const std::string bootPath = hidPath(*bootNode, kBootVendorId, kBootProductId, 1);
    // The log keeps every change, so the removal and the arrival can be awaited in either order.
    EXPECT_TRUE(changes.WaitFor(DeviceChange::Kind::Removal, appPath, kDeadline)) << changes.Describe();
    EXPECT_TRUE(changes.WaitFor(DeviceChange::Kind::Arrival, bootPath, kDeadline)) << changes.Describe();
    EXPECT_TRUE(WinHidDevice::PathHasIds(bootPath, kBootVendorId, kBootProductId));
    monitor->Stop();
}

struct UpgradeOutcome {
    std::optional<std::uint32_t> result;
    BootLoaderLog log;
};

// What the window does for one boot-loader device: find it, open its first collection, run.
UpgradeOutcome Upgrade(BootLoaderConfig config, const std::vector<Segment>& segments, EventLog& events) {
    UpgradeOutcome outcome;
    std::string node;
    auto bootLoader = MakeBootLoader(std::move(config), node);
    if (!bootLoader) {
        return outcome;
    }
    HidPathList paths;
    if (!WinHidDevice::FindByIds(paths, kBootVendorId, kBootProductId)) {
        ADD_FAILURE() << "FindByIds found no boot loader";
        return outcome;
    }
    WinHidDevice& device = WinHidDevice::Instance();
    // Taken before the link opens, so the link's threads are not in the baseline.
    const std::size_t threadsBefore = ThreadCount();
    device.SetHandshakeKey(kKey);
    device.SetEventCallback(events.Callback());
    // The log dies with the test; no later run may report into it.
    struct Uninstall {
        WinHidDevice& device;
        ~Uninstall() { device.SetEventCallback(nullptr); }
    } uninstall{device};
    device.PrepareUpgrade(ImageOf(segments), static_cast<std::uint32_t>(DataBytes(segments)));
    if (!device.Open(paths.front())) {
        ADD_FAILURE() << "cannot open " << paths.front();
        return outcome;
    }
    if (!device.StartUpgrade(1)) {
        ADD_FAILURE() << "StartUpgrade refused";
        device.Close();
        return outcome;
    }
    // Waits for the first result event; progress events do not end the wait.
    outcome.result = events.WaitForResult(kRunDeadline);
    if (!outcome.result) {
        ADD_FAILURE() << "the run did not end within the deadline";
        // Stops a run that overran, so it does not outlive the test's objects.
        device.StopUpgrade();
    }
    EXPECT_EQ(device.runState(), HidRunState::Idle);
    EXPECT_FALSE(device.isOpen()) << "the link stays open after the run";
    outcome.log = bootLoader->Log();
    // An unplugged device model has ended its own event thread as well.
    const std::size_t threadsAfter = threadsBefore - (outcome.log.unplugged ? 1 : 0);
    EXPECT_TRUE(WaitForThreadCountAtMost(threadsAfter, kDeadline))
        << "the link's threads did not end: " << ThreadCount() << " threads, " << threadsAfter << " expected";
    return outcome;
}

void ExpectWholeImageFlashed(const UpgradeOutcome& outcome, const std::vector<Segment>& segments) {
    SCOPED_TRACE(Describe(outcome.log));
    EXPECT_THAT(outcome.log.errors, IsEmpty());
    EXPECT_EQ(outcome.log.handshakes, 1u);
    EXPECT_EQ(outcome.log.segments, segments.size());
    // One data report per 64 bytes: 68 for TestSegments.
    EXPECT_EQ(outcome.log.dataReports, DataBytes(segments) / 64);
    EXPECT_EQ(outcome.log.completeFlag, std::optional<std::uint8_t>(1));
    ASSERT_EQ(outcome.log.flash.size(), segments.size());
    for (const Segment& s : segments) {
        const auto written = outcome.log.flash.find(s.address);
        ASSERT_NE(written, outcome.log.flash.end()) << "segment " << s.address << " not programmed";
        EXPECT_TRUE(written->second == s.data) << "segment " << s.address << " differs";
    }
}

TEST(Upgrade, WholeImageOverHidrawReachesTheDeviceByteForByte) {
    const auto segments = TestSegments();
    EventLog events;
    const UpgradeOutcome outcome = Upgrade({uniqueName("boot")}, segments, events);
    ASSERT_EQ(outcome.result, std::optional<std::uint32_t>(0)) << Describe(outcome.log);
    ExpectWholeImageFlashed(outcome, segments);

    const auto progress = events.Progress();
    // One progress event per data report, never decreasing and ending at 100.
    EXPECT_EQ(progress.size(), DataBytes(segments) / 64);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_THAT(events.Results(), ElementsAre(0u));
    // No event carried a non-zero extra.
    EXPECT_EQ(events.Extras(), 0);
}

TEST(Upgrade, InputReportsOfTheOtherCollectionAreNotDeliveredToTheRun) {
    const auto segments = TestSegments();
    EventLog events;
    BootLoaderConfig config{uniqueName("boot")};
    config.decoys = true;
    const UpgradeOutcome outcome = Upgrade(config, segments, events);
    // A decoy taken for an answer ends the run with 1 (handshake), 2 (segment), 3 (stream) or 4.
    ASSERT_EQ(outcome.result, std::optional<std::uint32_t>(0)) << Describe(outcome.log);
    ExpectWholeImageFlashed(outcome, segments);
    // One handshake decoy, one per segment, one while streaming and one before the checksum: 6 for
    // three segments.
    EXPECT_EQ(outcome.log.decoysSent, 1 + segments.size() + 1 + 1) << "the decoys were not all sent";
}

TEST(Upgrade, RemovalMidRunEndsTheRunWithAFailureAndTheLinkThreadsEnd) {
    const auto segments = TestSegments();
    EventLog events;
    BootLoaderConfig config{uniqueName("boot")};
    // The tenth data report falls inside the first segment of 48.
    config.unplugAfterDataReport = 10;
    const UpgradeOutcome outcome = Upgrade(config, segments, events);
    ASSERT_TRUE(outcome.log.unplugged) << Describe(outcome.log);
    ASSERT_TRUE(outcome.result);
    // The link saw the hidraw node hang up: not a timeout, the device is gone.
    EXPECT_EQ(*outcome.result, HidRun::kDeviceGone);
    EXPECT_THAT(outcome.log.errors, IsEmpty());
    EXPECT_EQ(outcome.log.dataReports, 10u);
    // The run reported exactly one result, even though the device disappeared.
    EXPECT_EQ(events.Results().size(), 1u);
}

}  // namespace
}  // namespace tarvik::kerneltest
