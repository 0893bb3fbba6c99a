// The run control drives the process's device objects on the simulated platform, as the window
// and the command-line tool do. The view below stands in for either: it records what it is asked
// to show and runs posted tasks when the test pumps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/run_control.h"
#include "images.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "posted_tasks.h"
#include "sim/sim_platform.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using sim::testing::dataBytes;
using sim::testing::makeImage;
using sim::testing::noise;

// The device objects are the process's own: they must come up on the simulated platform.
const bool kSimulated = [] {
#ifdef _WIN32
    return _putenv_s("TARVIK_PLATFORM", "sim") == 0;
#else
    return setenv("TARVIK_PLATFORM", "sim", 1) == 0;
#endif
}();

constexpr HandshakeKey kKey{0x3A7B, 0x0C41};
constexpr std::uint16_t kVendor = 0x1234;
constexpr std::uint16_t kProduct = 0x5678;

struct Result {
    bool success;
    std::uint32_t value;
};

class RecordingView final : public RunControlView {
public:
    virtual ~RecordingView() = default;

    void post(std::function<void()> task) override { posted.post(std::move(task)); }
    bool pumpUntil(const std::function<bool()>& done) { return posted.pumpUntil(done); }
    void drain() { posted.drain(); }
    int tasksRun() const { return posted.run(); }

    void showRunning(bool on) override { runningShown = on; }
    void showProgress(std::uint32_t percent) override { progress.push_back(percent); }
    void showResult(bool success, std::uint32_t value) override {
        results.push_back({success, value});
        if (onResult) {
            onResult();
        }
    }
    void runStarted(std::size_t slot, const std::string& path) override { started.emplace_back(slot, path); }
    void showSlotResult(std::size_t slot, bool success, std::uint32_t value) override {
        resultSlots.push_back(slot);
        showResult(success, value);
    }
    void showMessage(RunMessage message) override { messages.push_back(message); }
    void showOpenFailure(const OpenFailure& failure) override { openFailures.push_back(failure); }
    bool repeatOn() const override { return repeat; }
    std::optional<std::string> selectedPort() const override { return port; }
    int baudSelection() const override { return baud; }
    std::int32_t delaySeconds() const override { return delay; }
    void startRepeatTimer(std::chrono::milliseconds interval) override { repeatTimer = interval; }
    void stopRepeatTimer() override { repeatTimer.reset(); }
    void refreshPorts() override {
        ++refreshes;
        if (onRefresh) {
            onRefresh();
        }
    }

    bool repeat = false;
    std::optional<std::string> port;
    int baud = 9;
    std::int32_t delay = 3;

    bool runningShown = false;
    std::vector<std::uint32_t> progress;
    std::vector<Result> results;
    std::vector<std::pair<std::size_t, std::string>> started;
    std::vector<std::size_t> resultSlots;
    std::vector<RunMessage> messages;
    std::vector<OpenFailure> openFailures;
    std::optional<std::chrono::milliseconds> repeatTimer;
    int refreshes = 0;
    std::function<void()> onResult;
    std::function<void()> onRefresh;

private:
    testing::PostedTasks posted;
};

sim::World& world() {
    return sim::simPlatform().world();
}

const std::vector<sim::ImageSegment> kSegments{{0x0800, noise(1024, 7)}, {0x4000, noise(640, 8)}};

PackageInfo package(std::uint8_t linkMode) {
    PackageInfo info;
    info.linkMode = linkMode;
    if (linkMode == 0) {
        info.vendorId = kVendor;
        info.productId = kProduct;
    } else {
        info.serialBaudRate = 115200;
    }
    info.image = makeImage(kSegments);
    info.imageSize = dataBytes(kSegments);
    return info;
}

bool flashHolds(const sim::FlashMemory& flash) {
    for (const auto& segment : kSegments) {
        if (flash.read(segment.address, segment.data.size()) != segment.data) {
            return false;
        }
    }
    return true;
}

class HidRunControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kSimulated);
        world().setReenumerationDelay(20ms);
        control.hookUp();
    }
    void TearDown() override {
        control.setRunning(false);
        for (const auto id : plugged) {
            world().unplugHid(id);
        }
        world().setNodeReuse(false);
    }

    sim::SimDeviceId plugApplication(sim::HidBootloaderFaults faults = {}) {
        sim::HidBootloaderConfig boot;
        boot.key = kKey;
        boot.faults = faults;
        const auto id = world().plugHidApplication({kVendor, kProduct, false}, boot);
        plugged.push_back(id);
        return id;
    }
    sim::SimDeviceId plugBootLoader() {
        sim::HidBootloaderConfig boot;
        boot.key = kKey;
        const auto id = world().plugHidBootloader(boot);
        plugged.push_back(id);
        return id;
    }
    sim::SimHidDeviceState device(sim::SimDeviceId id) { return *world().hidDevice(id); }
    // Lets the arrivals of devices plugged in before Start reach the (idle) control first, as
    // they would long before a user presses Start.
    void settleArrivals(int count) {
        ASSERT_TRUE(view.pumpUntil([&] { return view.tasksRun() >= count; }));
    }

    PackageInfo info = package(0);
    RecordingView view;
    RunControl control{info, kKey, view, WinHidDevice::Instance(), UsartDevice::Instance()};
    std::vector<sim::SimDeviceId> plugged;
};

TEST_F(HidRunControlTest, StartSendsTheApplicationToItsBootLoaderAndUpgradesIt) {
    const auto id = plugApplication();
    control.onStartStop();
    EXPECT_TRUE(view.runningShown);
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    EXPECT_TRUE(view.results[0].success);
    EXPECT_FALSE(control.running()) << "Repeat off: idle after the result";
    EXPECT_FALSE(view.runningShown);
    EXPECT_EQ(view.progress.back(), 100U);
    EXPECT_TRUE(flashHolds(device(id).flash));
    EXPECT_EQ(device(id).completedWith, std::optional<std::uint8_t>(1));
}

TEST_F(HidRunControlTest, EachPercentageReachesTheViewOnce) {
    // 1000 data reports: the run reports each percentage about ten times over.
    const std::vector<sim::ImageSegment> segments{{0x0800, noise(64 * 1000, 9)}};
    info.image = makeImage(segments);
    info.imageSize = dataBytes(segments);
    plugBootLoader();
    control.onStartStop();
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    EXPECT_TRUE(view.results[0].success);
    ASSERT_FALSE(view.progress.empty());
    EXPECT_EQ(std::adjacent_find(view.progress.begin(), view.progress.end()), view.progress.end())
        << "a percentage was posted twice in a row";
    EXPECT_TRUE(std::is_sorted(view.progress.begin(), view.progress.end()));
    EXPECT_EQ(view.progress.back(), 100U);
}

TEST_F(HidRunControlTest, RepeatUpgradesEveryDevicePluggedInAfterStart) {
    view.repeat = true;
    control.onStartStop();
    ASSERT_TRUE(control.running()) << "nothing connected: running and waiting";
    for (int n = 1; n <= 2; ++n) {
        const auto id = plugApplication();
        ASSERT_TRUE(view.pumpUntil([&] { return view.results.size() == static_cast<std::size_t>(n); }));
        EXPECT_TRUE(view.results.back().success);
        EXPECT_TRUE(flashHolds(device(id).flash));
        EXPECT_EQ(device(id).completedWith, std::optional<std::uint8_t>(0));
        world().unplugHid(id);
    }
    EXPECT_TRUE(control.running());
}

TEST_F(HidRunControlTest, TwoBootLoadersAtStartWithRepeatOffUpgradeOnlyTheFirst) {
    const auto first = plugBootLoader();
    const auto second = plugBootLoader();
    settleArrivals(2);
    control.onStartStop();
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    EXPECT_TRUE(view.results[0].success);
    EXPECT_FALSE(control.running());
    EXPECT_TRUE(flashHolds(device(first).flash));
    EXPECT_EQ(device(second).counters.handshakes, 0U);
    EXPECT_EQ(control.bootDevicePaths().size(), 1U);
}

TEST_F(HidRunControlTest, RemovingAQueuedBootLoaderTakesItOutOfTheQueue) {
    view.repeat = true;
    plugBootLoader();
    const auto second = plugBootLoader();
    settleArrivals(2);
    const std::string secondPath = device(second).paths.at(0);
    control.onStartStop();
    ASSERT_EQ(control.bootDevicePaths().size(), 1U);
    // The removal reaches the control the way the platform reports it, in other letter case.
    std::string shouted = secondPath;
    for (char& c : shouted) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    control.onDeviceChange({DeviceChange::Kind::Removal, DeviceChange::DeviceClass::HidInterface, shouted});
    EXPECT_TRUE(control.bootDevicePaths().empty());
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    view.drain();
    EXPECT_EQ(device(second).counters.handshakes, 0U) << "never opened";
}

// A boot loader that comes up between the switch and the enumeration at Start is found by the
// enumeration and then announced by its arrival: one board, upgraded and counted once.
TEST_F(HidRunControlTest, WithRepeatABootLoaderFoundAndThenAnnouncedIsUpgradedOnce) {
    view.repeat = true;
    const auto id = plugBootLoader();
    settleArrivals(1);
    control.onStartStop();
    ASSERT_EQ(view.started.size(), 1U);
    control.onDeviceChange({DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, device(id).paths.at(0)});
    EXPECT_TRUE(control.bootDevicePaths().empty()) << "the board being upgraded is not queued again";
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    EXPECT_TRUE(view.results[0].success);
    EXPECT_EQ(view.started.size(), 1U) << "no second run on the board once its first has ended";
    EXPECT_EQ(device(id).counters.handshakes, 1U);
    EXPECT_TRUE(control.running());
}

// An application that stays on the bus after EnterBoot (it ignores it, or its HID driver came back
// after a failed switch and announced it anew) is not switched again while Start is on: no loop.
TEST_F(HidRunControlTest, AnApplicationIsSwitchedOncePerStart) {
    view.repeat = true;
    sim::HidBootloaderConfig boot;
    boot.key = kKey;
    const auto id = world().plugHidApplication({kVendor, kProduct, true}, boot);
    plugged.push_back(id);
    settleArrivals(2);
    control.onStartStop();
    control.waitForSwitches();
    EXPECT_EQ(device(id).ignoredAppReports, 1U);
    for (const std::string& path : device(id).paths) {
        control.onDeviceChange({DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, path});
    }
    control.waitForSwitches();
    view.drain();
    EXPECT_EQ(device(id).ignoredAppReports, 1U) << "switched again";
    EXPECT_TRUE(control.running());

    control.onStartStop();
    control.onStartStop();
    control.waitForSwitches();
    EXPECT_EQ(device(id).ignoredAppReports, 2U) << "a new Start switches it anew";
}

TEST_F(HidRunControlTest, AFailureIsShownOnceAndWithRepeatTheNextDeviceIsStillTaken) {
    view.repeat = true;
    sim::HidBootloaderFaults wrongSum;
    wrongSum.wrongSum = true;
    const auto failing = plugApplication(wrongSum);
    control.onStartStop();
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    EXPECT_FALSE(view.results[0].success);
    EXPECT_EQ(view.results[0].value, 4U);
    EXPECT_TRUE(control.running());
    world().unplugHid(failing);

    const auto good = plugApplication();
    ASSERT_TRUE(view.pumpUntil([&] { return view.results.size() == 2; }));
    EXPECT_TRUE(view.results[1].success);
    EXPECT_TRUE(flashHolds(device(good).flash));
}

TEST_F(HidRunControlTest, StopDuringARunIsIdleAtOnceAndCountsNothing) {
    plugBootLoader();
    settleArrivals(1);
    control.onStartStop();
    ASSERT_TRUE(view.pumpUntil([&] { return !view.progress.empty(); }));
    control.onStartStop();
    EXPECT_FALSE(control.running());
    EXPECT_FALSE(view.runningShown);
    EXPECT_FALSE(WinHidDevice::Instance().isOpen());
    EXPECT_EQ(WinHidDevice::Instance().runState(), HidRunState::Idle);
    view.drain();
    EXPECT_TRUE(view.results.empty()) << "events posted before Stop are dropped";
}

TEST_F(HidRunControlTest, EventsThatReachAnIdleControlAreIgnored) {
    // What a stopped run may still have had on its way when the user pressed Stop.
    for (const std::uint32_t kind : {1U, 0U}) {
        control.onHidEvent(0, kind, 0);
        control.onSerialEvent(kind, 1);
    }
    EXPECT_TRUE(view.progress.empty());
    EXPECT_TRUE(view.results.empty());
    EXPECT_FALSE(control.running());
}

TEST_F(HidRunControlTest, ArrivalsWhileIdleAreNotQueued) {
    const auto id = plugBootLoader();
    settleArrivals(1);
    control.onDeviceChange(
        {DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, device(id).paths.at(0)});
    EXPECT_TRUE(control.bootDevicePaths().empty());
    EXPECT_FALSE(WinHidDevice::Instance().isOpen());
}

TEST_F(HidRunControlTest, AnApplicationDeviceThatCannotBeOpenedIsReportedOncePerStart) {
    const auto locked = plugApplication();
    ASSERT_TRUE(world().setHidAccess(locked, sim::SimAccess::PermissionDenied));
    settleArrivals(1);
    HidPathList found;
    ASSERT_TRUE(WinHidDevice::FindByCollection(found, kVendor, kProduct, 0, 2));
    const OpenFailure expected{OpenFailure::Device::ApplicationDevice, found.at(0), OpenProblem::PermissionDenied,
                               kVendor, kProduct};

    control.onStartStop();
    EXPECT_TRUE(view.openFailures.empty()) << "shown after Start is done";
    control.waitForSwitches();
    view.drain();
    EXPECT_EQ(view.openFailures, std::vector<OpenFailure>{expected});
    EXPECT_TRUE(control.running());
    // The same device announced again (a second arrival, as udev may send) is not reported again.
    control.onDeviceChange({DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, found.at(0)});
    control.waitForSwitches();
    view.drain();
    EXPECT_EQ(view.openFailures.size(), 1U);
    EXPECT_TRUE(control.appDevicePaths().empty());

    control.onStartStop();
    control.onStartStop();
    control.waitForSwitches();
    view.drain();
    EXPECT_EQ(view.openFailures, (std::vector<OpenFailure>{expected, expected})) << "a new Start reports it anew";
    EXPECT_EQ(device(locked).mode, sim::SimHidMode::Application);
}

// A queued boot loader is opened later by its path, and node numbers are reused: the board pulled
// out while its entry waited leaves its number to the next one. The slot that opens the number
// finds another board there and leaves it to its own arrival, which queues it under its own key.
TEST_F(HidRunControlTest, AQueuedBootLoaderWhoseNodeAnotherBoardTookIsNotUpgradedInItsPlace) {
    world().setNodeReuse(true);
    view.repeat = true;
    // The slot is busy with a board that refuses a segment and stays in its boot loader, on its node.
    const auto busy = plugBootLoader();
    sim::HidBootloaderFaults refuse;
    refuse.refusedSegments = {1};
    ASSERT_TRUE(world().setHidFaults(busy, refuse));
    settleArrivals(1);
    control.onStartStop();
    ASSERT_EQ(view.started.size(), 1U);
    const auto queued = plugBootLoader();
    const std::string queuedPath = device(queued).paths.at(0);
    ASSERT_TRUE(view.pumpUntil([&] { return control.bootDevicePaths().size() == 1; }));

    // While the control handles the busy board's result, the queued board is pulled and another
    // takes its node; their removal and arrival wait behind the handler.
    std::optional<sim::SimDeviceId> next;
    view.onResult = [&] {
        if (!next) {
            world().unplugHid(queued);
            next = plugBootLoader();
        }
    };
    ASSERT_TRUE(view.pumpUntil([&] { return view.results.size() == 2; }));
    view.drain();
    ASSERT_TRUE(next);
    ASSERT_EQ(device(*next).paths.at(0), queuedPath) << "the next board has the queued board's node";
    ASSERT_EQ(view.started.size(), 2U) << "one run on the next board, none under the queued entry";
    EXPECT_EQ(view.started[1].second, queuedPath);
    EXPECT_TRUE(view.results[1].success);
    EXPECT_TRUE(flashHolds(device(*next).flash));
    EXPECT_EQ(device(*next).counters.handshakes, 1U);
    EXPECT_TRUE(view.openFailures.empty());
    // Its run was under its own key: announced again, the board is one the control already has.
    control.onDeviceChange({DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, queuedPath});
    EXPECT_TRUE(control.bootDevicePaths().empty()) << "the board was upgraded under another board's key";
}

#ifdef _WIN32
constexpr const char* kBootLoaderRefusedWords = "Windows refused to open the boot loader";
#else
constexpr const char* kBootLoaderRefusedWords = "You may not open the boot loader";
#endif

// What the user is told to do about a device that cannot be opened fits the system the tool runs
// on: Linux gives access through groups and udev rules, Windows refuses a device that another
// program holds.
TEST(OpenFailureTextTest, AdvisesWhatHelpsOnThisSystem) {
    struct Row {
        OpenFailure::Device device;
        OpenProblem problem;
        const char* linuxWords;
        const char* windowsWords;
    };
    const Row rows[] = {
        {OpenFailure::Device::ApplicationDevice, OpenProblem::PermissionDenied,
         "Give it access with a udev rule (see \"Device access on Linux\" in the README)",
         "Windows refused to open the device 1234:5678 (dev), so it cannot be switched to its boot loader: "
         "another program holds it. Close that program"},
        {OpenFailure::Device::BootLoader, OpenProblem::PermissionDenied,
         "Give it access with a udev rule (see \"Device access on Linux\" in the README)",
         "Windows refused to open the boot loader 1234:5678 (dev): another program holds it. Close that program"},
        {OpenFailure::Device::SerialPort, OpenProblem::PermissionDenied, "Add yourself to the group dialout",
         "Windows refused to open the serial port dev: another program holds it. Close that program"},
        {OpenFailure::Device::ApplicationDevice, OpenProblem::Busy, "is in use by another program",
         "is in use by another program"},
        {OpenFailure::Device::BootLoader, OpenProblem::Busy, "is in use by another program",
         "is in use by another program"},
    };
    for (const Row& row : rows) {
        const OpenFailure failure{row.device, "dev", row.problem, kVendor, kProduct};
        const std::string english = openFailureText(failure, Language::English);
        const std::string chinese = openFailureText(failure, Language::Chinese);
#ifdef _WIN32
        EXPECT_NE(english.find(row.windowsWords), std::string::npos) << english;
        for (const std::string& text : {english, chinese}) {
            for (const char* linuxOnly : {"udev", "README", "dialout", "usermod"}) {
                EXPECT_EQ(text.find(linuxOnly), std::string::npos) << text;
            }
        }
#else
        EXPECT_NE(english.find(row.linuxWords), std::string::npos) << english;
        EXPECT_EQ(english.find("Windows"), std::string::npos) << english;
#endif
        EXPECT_NE(chinese.find("dev"), std::string::npos) << chinese;
    }
}

// A boot loader that cannot be opened is named with why, so that the user knows which node to fix,
// and the control goes idle.
TEST_F(HidRunControlTest, ABootLoaderThatCannotBeOpenedIsNamedWithWhy) {
    for (const auto& [access, problem, words] :
         {std::tuple{sim::SimAccess::PermissionDenied, OpenProblem::PermissionDenied, kBootLoaderRefusedWords},
          std::tuple{sim::SimAccess::HeldElsewhere, OpenProblem::Busy, "is in use by another program"}}) {
        SCOPED_TRACE(words);
        view.openFailures.clear();
        const auto id = plugBootLoader();
        ASSERT_TRUE(world().setHidAccess(id, access));
        settleArrivals(view.tasksRun() + 1);
        const std::string path = device(id).paths.at(0);

        control.onStartStop();
        EXPECT_FALSE(control.running());
        ASSERT_EQ(view.openFailures.size(), 1U);
        const OpenFailure& failure = view.openFailures[0];
        EXPECT_EQ(failure, (OpenFailure{OpenFailure::Device::BootLoader, path, problem, 0x5566, 0x0009}));
        const std::string text = openFailureText(failure, Language::English);
        EXPECT_NE(text.find(words), std::string::npos) << text;
        EXPECT_NE(text.find("5566:0009 (" + path + ")"), std::string::npos) << text;
        EXPECT_NE(openFailureText(failure, Language::Chinese).find(path), std::string::npos);
        world().unplugHid(id);
    }
}

// Several device objects upgrade at once, each with its own link, run and timer.
class SlottedRunControlTest : public HidRunControlTest {
protected:
    std::unique_ptr<WinHidDevice> second = WinHidDevice::Create();
    std::unique_ptr<WinHidDevice> third = WinHidDevice::Create();
    RunControl slotted{info, kKey, view, {&WinHidDevice::Instance(), second.get(), third.get()},
                       UsartDevice::Instance()};

    void SetUp() override {
        ASSERT_TRUE(kSimulated);
        world().setReenumerationDelay(20ms);
        slotted.hookUp();
    }
    void TearDown() override {
        slotted.setRunning(false);
        for (const auto id : plugged) {
            world().unplugHid(id);
        }
    }
};

TEST_F(SlottedRunControlTest, EverySlotTakesABootLoaderAtOnceAndEndsWithItsOwnResult) {
    const auto good = plugBootLoader();
    const auto refusing = plugBootLoader();
    plugBootLoader();
    sim::HidBootloaderFaults refuse;
    refuse.refusedSegments = {1};
    ASSERT_TRUE(world().setHidFaults(refusing, refuse));
    settleArrivals(3);
    slotted.onStartStop();
    EXPECT_EQ(slotted.runsUnderWay(), 3u) << "three boot loaders, three slots: all begin at once";
    ASSERT_EQ(view.started.size(), 3u);
    std::set<std::size_t> slotsStarted;
    for (const auto& [slot, path] : view.started) {
        slotsStarted.insert(slot);
    }
    EXPECT_EQ(slotsStarted, (std::set<std::size_t>{0, 1, 2}));
    ASSERT_TRUE(view.pumpUntil([&] { return view.results.size() == 3; }));
    EXPECT_FALSE(slotted.running()) << "Repeat off: each slot upgrades one device, then the control is idle";
    EXPECT_EQ(std::count_if(view.results.begin(), view.results.end(), [](const Result& r) { return r.success; }), 2);
    // The refusing device's slot is the one that reported the refusal.
    const auto refusedAt = std::find_if(view.started.begin(), view.started.end(),
                                        [&](const auto& s) { return s.second == device(refusing).paths.at(0); });
    ASSERT_NE(refusedAt, view.started.end());
    for (std::size_t i = 0; i < view.results.size(); ++i) {
        EXPECT_EQ(view.results[i].success, view.resultSlots[i] != refusedAt->first);
        if (!view.results[i].success) {
            EXPECT_EQ(view.results[i].value, 2U);
        }
    }
    EXPECT_TRUE(flashHolds(device(good).flash));
}

// One board, one slot: the arrival of a boot loader that Start's enumeration has already given a
// slot starts no second run on it in another slot.
TEST_F(SlottedRunControlTest, ABootLoaderFoundAtStartAndThenAnnouncedGetsOneSlot) {
    const auto id = plugBootLoader();
    settleArrivals(1);
    slotted.onStartStop();
    const std::string path = device(id).paths.at(0);
    slotted.onDeviceChange({DeviceChange::Kind::Arrival, DeviceChange::DeviceClass::HidInterface, path});
    EXPECT_EQ(slotted.runsUnderWay(), 1U);
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    view.drain();
    ASSERT_EQ(view.started.size(), 1U);
    EXPECT_EQ(view.started[0].second, path);
    ASSERT_EQ(view.results.size(), 1U);
    EXPECT_TRUE(view.results[0].success);
    EXPECT_EQ(device(id).counters.handshakes, 1U);
    EXPECT_TRUE(slotted.running()) << "the other slots wait for boards of their own";
}

TEST_F(SlottedRunControlTest, TheFilterKeepsOtherDevicesOutOfTheirBootLoader) {
    const auto mine = plugApplication();
    const auto theirs = plugApplication();
    settleArrivals(4);
    const std::string mineLocation = WinHidDevice::Identify(device(mine).paths.at(0)).location;
    ASSERT_FALSE(mineLocation.empty());
    slotted.setDeviceFilter(
        [&](const std::string& path) { return WinHidDevice::Identify(path).location == mineLocation; });
    slotted.onStartStop();
    ASSERT_TRUE(view.pumpUntil([&] { return view.results.size() == 1; }));
    EXPECT_TRUE(view.results[0].success);
    EXPECT_TRUE(flashHolds(device(mine).flash));
    EXPECT_EQ(device(theirs).mode, sim::SimHidMode::Application) << "never sent into its boot loader";
    EXPECT_TRUE(slotted.running()) << "the other two slots wait for devices at the location";
}

class SerialRunControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kSimulated);
        sim::SerialDeviceConfig device;
        device.appBaudRate = info.serialBaudRate;
        device.key = kKey;
        portName = world().addSerialPort(device);
        view.port = "Simulated Port (" + portName + ")";
        control.hookUp();
    }
    void TearDown() override {
        control.setRunning(false);
        world().removeSerialPort(portName);
    }
    sim::SimSerialPortState port() { return *world().serialPort(portName); }

    PackageInfo info = package(1);
    RecordingView view;
    RunControl control{info, kKey, view, WinHidDevice::Instance(), UsartDevice::Instance()};
    std::string portName;
};

TEST_F(SerialRunControlTest, NoPortSelectedIsReportedAndStaysIdle) {
    view.port.reset();
    control.onStartStop();
    ASSERT_EQ(view.messages.size(), 1U);
    EXPECT_EQ(view.messages[0], RunMessage::PortNotSelected);
    EXPECT_FALSE(control.running());
}

TEST_F(SerialRunControlTest, APortThatDoesNotOpenLeavesTheControlIdleAndSaysWhy) {
    const struct {
        sim::SimAccess access;
        OpenProblem problem;
    } rows[] = {{sim::SimAccess::PermissionDenied, OpenProblem::PermissionDenied},
                {sim::SimAccess::HeldElsewhere, OpenProblem::Busy}};
    for (const auto& row : rows) {
        view.openFailures.clear();
        ASSERT_TRUE(world().setSerialAccess(portName, row.access));
        control.onStartStop();
        const OpenFailure expected{OpenFailure::Device::SerialPort, *view.port, row.problem};
        EXPECT_EQ(view.openFailures, std::vector<OpenFailure>{expected});
        EXPECT_FALSE(control.running());
        EXPECT_FALSE(port().open);
    }
    view.openFailures.clear();
    view.port = "Simulated Port (nothing-here)";
    control.onStartStop();
    const OpenFailure gone{OpenFailure::Device::SerialPort, *view.port, OpenProblem::Gone};
    EXPECT_EQ(view.openFailures, std::vector<OpenFailure>{gone});
    EXPECT_TRUE(view.messages.empty());
    EXPECT_FALSE(control.running());
}

TEST_F(SerialRunControlTest, RepeatRunsAgainOnTheSameOpenPortAfterTheDelay) {
    view.repeat = true;
    view.delay = 3;
    control.onStartStop();
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    EXPECT_TRUE(view.results[0].success);
    EXPECT_TRUE(flashHolds(port().flash));
    ASSERT_TRUE(view.repeatTimer.has_value());
    EXPECT_EQ(*view.repeatTimer, 3000ms);

    sim::SerialDeviceConfig next;
    next.appBaudRate = info.serialBaudRate;
    next.key = kKey;
    ASSERT_TRUE(world().replaceSerialDevice(portName, next));
    view.progress.clear();
    control.onTimer();
    EXPECT_FALSE(view.repeatTimer.has_value());
    ASSERT_FALSE(view.progress.empty());
    EXPECT_EQ(view.progress.front(), 0U) << "the bar starts again from 0";
    ASSERT_TRUE(view.pumpUntil([&] { return view.results.size() == 2; }));
    EXPECT_TRUE(view.results[1].success);
    EXPECT_TRUE(flashHolds(port().flash));
    EXPECT_TRUE(UsartDevice::Instance().isOpen()) << "a serial run leaves the port open";
}

TEST_F(SerialRunControlTest, AFailureIsShownThenTheChainGoesOn) {
    view.repeat = true;
    sim::SerialDeviceFaults faults;
    faults.wrongHandshakeAnswer = true;
    world().setSerialFaults(portName, faults);
    control.onStartStop();
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    EXPECT_FALSE(view.results[0].success);
    EXPECT_EQ(view.results[0].value, 2U);
    EXPECT_TRUE(control.running());
    EXPECT_TRUE(view.repeatTimer.has_value());
}

TEST_F(SerialRunControlTest, ThePortVanishingWhileRunningStopsAndClosesIt) {
    // What the window's port list does when the selected port is no longer listed.
    view.onRefresh = [&] {
        std::vector<std::string> ports;
        UsartDevice::ListPorts(ports);
        if (control.running() && std::find(ports.begin(), ports.end(), *view.port) == ports.end()) {
            control.setRunning(false);
        }
    };
    sim::SerialDeviceFaults faults;
    faults.neverWakes = true;
    world().setSerialFaults(portName, faults);
    control.onStartStop();
    ASSERT_TRUE(control.running());
    world().removeSerialPort(portName);
    ASSERT_TRUE(view.pumpUntil([&] { return view.refreshes > 0; }));
    EXPECT_FALSE(control.running());
    EXPECT_FALSE(UsartDevice::Instance().isOpen());
    // The run's own word that its port went away may have come first; a result after the stop is
    // dropped.
    view.drain();
    ASSERT_LE(view.results.size(), 1U);
    if (!view.results.empty()) {
        EXPECT_FALSE(view.results[0].success);
        EXPECT_EQ(view.results[0].value, kSerialPortGone);
    }
}

TEST_F(SerialRunControlTest, TheRunsWordThatItsPortWentAwayEndsTheSeriesWithoutAPortList) {
    // As on the command line: no port list stops the run, the run itself reports its port gone.
    view.repeat = true;
    sim::SerialDeviceFaults faults;
    faults.neverWakes = true;
    world().setSerialFaults(portName, faults);
    control.onStartStop();
    ASSERT_TRUE(control.running());
    world().removeSerialPort(portName);
    ASSERT_TRUE(view.pumpUntil([&] { return !view.results.empty(); }));
    EXPECT_FALSE(view.results[0].success);
    EXPECT_EQ(view.results[0].value, kSerialPortGone);
    EXPECT_FALSE(control.running()) << "no next run on a port that is gone";
    EXPECT_GT(view.refreshes, 0);
    EXPECT_FALSE(UsartDevice::Instance().isOpen());
}

}  // namespace
}  // namespace tarvik
