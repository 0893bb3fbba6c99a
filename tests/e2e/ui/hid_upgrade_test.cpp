// The window upgrading simulated HID devices: Start, the counter, Repeat by arrival, the queue of
// boot-loader devices, failures and Stop.
#include <functional>

#include <QCheckBox>
#include <QProgressBar>
#include <gtest/gtest.h>

#include "links/win_hid_device.h"
#include "upgrade_fixture.h"

namespace tarvik {
namespace {

namespace id = control_id;
using test::UpgradeDialogTest;
using test::waitUntil;
using test::world;

// tickRepeat clicks the Repeat box the way a user would, and that click also stores the setting,
// as the Repeat test checks.
class HidUpgradeTest : public UpgradeDialogTest {
protected:
    int progress() { return static_cast<QProgressBar*>(dialog().control(id::kProgress))->value(); }
    void tickRepeat() { static_cast<QCheckBox*>(dialog().control(id::kRepeatCheck))->click(); }
};

TEST_F(HidUpgradeTest, StartSendsTheApplicationToItsBootLoaderAndCountsTheUpgrade) {
    // The counter starts from its stored 41, so a shown 42 proves this run added exactly one.
    settings.writeInt(settings_key::kDownCount, 41);
    const auto device = plugApplication();
    open(Language::English, test::upgradePackage(0));

    clickStartStop();
    EXPECT_EQ(startStopText(), QStringLiteral("Stop"));
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("42"); }));
    // The counter is on disk the moment it is shown.
    EXPECT_EQ(storedInt(settings_key::kDownCount), 42);
    // The application device went to its boot loader and now holds the package image.
    EXPECT_TRUE(test::holdsTheImage(this->device(device).flash));
    EXPECT_EQ(this->device(device).completedWith, std::optional<std::uint8_t>(1)) << "Repeat off: a single run";
    EXPECT_EQ(progress(), 100);
    // Repeat off: idle after the result, every control free again.
    EXPECT_EQ(startStopText(), QStringLiteral("Start"));
    EXPECT_TRUE(dialog().control(id::kLanguage)->isEnabled());
    EXPECT_TRUE(host.messages.empty());
}

// With no device at Start the window keeps running and waits. Each device plugged in later is
// upgraded and counted, and the count is stored at once. Each device is unplugged before the next
// arrives.
TEST_F(HidUpgradeTest, WithRepeatOnEveryDevicePluggedInAfterStartIsUpgradedWithoutTouchingTheWindow) {
    open(Language::Chinese, test::upgradePackage(0));
    tickRepeat();
    EXPECT_EQ(storedInt(settings_key::kRepeat), 1);
    EXPECT_TRUE(dialog().control(id::kDelayEdit)->isHidden()) << "no delay over HID";

    clickStartStop();
    test::settle();
    EXPECT_EQ(startStopText(), QStringLiteral("停止升级")) << "nothing connected: running and waiting";
    for (int n = 1; n <= 2; ++n) {
        const auto device = plugApplication();
        ASSERT_TRUE(waitUntil([&] { return counterText() == QString::number(n); })) << "device " << n;
        EXPECT_EQ(storedInt(settings_key::kDownCount), n);
        EXPECT_TRUE(test::holdsTheImage(this->device(device).flash));
        // In a series the boot loader stays put until it is unplugged, so it is not taken again.
        EXPECT_EQ(this->device(device).completedWith, std::optional<std::uint8_t>(0));
        world().unplugHid(device);
    }
    EXPECT_TRUE(dialog().logic().running());
    EXPECT_TRUE(host.messages.empty());
}

// With Repeat off, a run ends after the first boot loader. The second is never handshaken and
// stays in the queue.
TEST_F(HidUpgradeTest, TwoBootLoadersAtStartWithRepeatOffUpgradeOnlyTheFirst) {
    const auto first = plugBootLoader();
    const auto second = plugBootLoader();
    open(Language::English, test::upgradePackage(0));

    clickStartStop();
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("1"); }));
    test::settle();
    EXPECT_FALSE(dialog().logic().running());
    EXPECT_TRUE(test::holdsTheImage(device(first).flash));
    EXPECT_EQ(device(second).counters.handshakes, 0U);
    EXPECT_EQ(dialog().logic().runControl()->bootDevicePaths(), device(second).paths) << "left queued for no one";
}

// The second device is unplugged while queued, and it leaves the queue without being opened.
// Progress at 100 shows the first device has its whole image while its run still waits for
// EndOfData.
TEST_F(HidUpgradeTest, AQueuedDeviceThatIsRemovedIsNeverOpenedAndStopEndsARunAtOnce) {
    // The first device takes its whole image and then never answers EndOfData (frame 4), so its
    // run is in progress for as long as the test needs.
    sim::HidBootloaderFaults stalls;
    stalls.silentFrames = {4};
    const auto first = plugBootLoader(stalls);
    const auto second = plugBootLoader();
    open(Language::English, test::upgradePackage(0));
    tickRepeat();

    clickStartStop();
    ASSERT_EQ(dialog().logic().runControl()->bootDevicePaths(), device(second).paths);
    world().unplugHid(second);
    ASSERT_TRUE(waitUntil([&] { return dialog().logic().runControl()->bootDevicePaths().empty() && progress() == 100; }));

    // Stop ends the stalled run at once. The device is closed and idle, the counter stays 0, and
    // there is no message.
    clickStartStop();
    EXPECT_EQ(startStopText(), QStringLiteral("Start"));
    EXPECT_FALSE(dialog().logic().running());
    EXPECT_FALSE(WinHidDevice::Instance().isOpen());
    EXPECT_EQ(WinHidDevice::Instance().runState(), HidRunState::Idle);
    test::settle();
    EXPECT_EQ(counterText(), QStringLiteral("0"));
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(device(first).counters.completes, 0U);
    EXPECT_EQ(device(second).counters.frames, 0U);
}

// Each fault ends the run with one "升级失败" message. The counter is never raised and the stored
// count is never written.
TEST_F(HidUpgradeTest, EveryKindOfFailedRunShowsUpgradeFailedOnceAndCountsNothing) {
    using Faults = sim::HidBootloaderFaults;
    const struct {
        const char* what;
        std::function<void(Faults&)> set;
    } rows[] = {
        {"no answer", [](Faults& f) { f.silentFrames = {1}; }},
        {"wrong handshake answer", [](Faults& f) { f.wrongHandshakeAnswer = true; }},
        {"segment refused", [](Faults& f) { f.refusedSegments = {2}; }},
        {"data report not programmed", [](Faults& f) { f.failDataReport = 3; }},
        {"sums differ", [](Faults& f) { f.wrongSum = true; }},
        {"unplugged mid-run", [](Faults& f) { f.unplugAfterDataReport = 5; }},
    };
    for (const auto& row : rows) {
        // Cleared for each row, so the check sees only that row's message.
        host.messages.clear();
        Faults faults;
        row.set(faults);
        const auto device = plugBootLoader(faults);
        open(Language::Chinese, test::upgradePackage(0));
        clickStartStop();
        ASSERT_TRUE(waitUntil([&] { return !dialog().logic().running(); })) << row.what;
        test::settle();
        EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("升级失败")}) << row.what;
        EXPECT_EQ(counterText(), QStringLiteral("0")) << row.what;
        EXPECT_EQ(storedInt(settings_key::kDownCount), -999) << row.what << ": never written";
        // Unplugged so that the next row's faulty device is the only one present.
        world().unplugHid(device);
    }
}

}  // namespace
}  // namespace tarvik
