// The window upgrading a simulated serial device: the port choice at Start, the counter, Repeat
// by window timer 1, failures in a chain, and the port going away under a run.
#include <QProgressBar>
#include <gtest/gtest.h>

#include "links/usart_device.h"
#include "upgrade_fixture.h"

namespace tarvik {
namespace {

namespace id = control_id;
using test::UpgradeDialogTest;
using test::waitUntil;
using test::world;

// Adds two helpers to the upgrade fixture: one records the progress bar's positions and one turns
// Repeat on with a delay, both through the dialog's own controls and settings.
class SerialUpgradeTest : public UpgradeDialogTest {
protected:
    // Every position the progress bar takes, in order.
    void recordProgress() {
        auto* bar = static_cast<QProgressBar*>(dialog().control(id::kProgress));
        // QProgressBar emits valueChanged only when the value changes, so a position the bar
        // already holds is not recorded twice.
        QObject::connect(bar, &QProgressBar::valueChanged, [this](int value) { progress.push_back(value); });
    }
    void repeatWithDelay(const char* seconds) {
        // The tests call this before open, so the dialog reads Repeat and its delay at start; "1"
        // gives the repeat timer the 1000 ms checked after the first success.
        test::writeSettingsFile(settings, QStringLiteral("[TarvikInfo]\nAUTO=1\nAUTOTIME=%1\n").arg(QLatin1String(seconds)));
    }

    // Filled by recordProgress and cleared by the tests between runs, so front() and back()
    // describe a single run.
    std::vector<int> progress;
};

TEST_F(SerialUpgradeTest, StartWithoutAPortSaysSoAndStaysIdle) {
    open(Language::English, test::upgradePackage(1));
    ASSERT_EQ(portList().count(), 0);
    // The list is empty because no port was added, so Start must refuse with a message rather than
    // begin a run.
    clickStartStop();
    EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("Serial port not selected")});
    EXPECT_EQ(startStopText(), QStringLiteral("Start"));
    EXPECT_FALSE(dialog().logic().running());
}

TEST_F(SerialUpgradeTest, ASuccessIsCountedAndTheNextRunFollowsTheDelayOnTheSamePortWithTheBarAtZero) {
    const std::string name = addPort();
    repeatWithDelay("1");
    open(Language::English, test::upgradePackage(1));
    recordProgress();

    clickStartStop();
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("1"); }));
    EXPECT_EQ(storedInt(settings_key::kDownCount), 1);
    EXPECT_TRUE(test::holdsTheImage(port(name).flash));
    EXPECT_TRUE(dialog().repeatTimer().isActive());
    EXPECT_EQ(dialog().repeatTimer().interval(), 1000);
    // Repeat keeps the port open, so the next run uses the same port name without reopening it.
    EXPECT_TRUE(port(name).open) << "the port stays open between the runs";
    EXPECT_EQ(progress.back(), 100);

    // The next device on the line.
    sim::SerialDeviceConfig next;
    next.key = test::testHandshakeKey();
    // A fresh device with the test key replaces the one just upgraded, so the repeat timer's next
    // run has an empty flash to fill.
    ASSERT_TRUE(world().replaceSerialDevice(name, next));
    // Cleared after the first run so front() shows the first value of the second run.
    progress.clear();
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("2"); }));
    EXPECT_EQ(storedInt(settings_key::kDownCount), 2);
    EXPECT_TRUE(test::holdsTheImage(port(name).flash));
    ASSERT_GE(progress.size(), 2U);
    EXPECT_EQ(progress.front(), 0) << "the bar starts the next run from 0";
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(dialog().logic().running());
    EXPECT_TRUE(host.messages.empty());

    // Stop cancels the pending repeat and closes the port.
    clickStartStop();
    EXPECT_FALSE(dialog().repeatTimer().isActive());
    EXPECT_FALSE(port(name).open);
}

TEST_F(SerialUpgradeTest, AFailureIsShownAndThenTheChainGoesOn) {
    // The first run's three handshakes are lost; the next run's is answered.
    sim::SerialDeviceFaults faults;
    faults.silentFrames = {1, 2, 3};
    const std::string name = addPort(115200, faults);
    // With no delay the failed first run is followed at once by a run whose handshake is answered,
    // so the counter reaching 1 means the failure did not end the chain.
    repeatWithDelay("0");
    open(Language::Chinese, test::upgradePackage(1));

    clickStartStop();
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("1"); }));
    EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("升级失败")});
    EXPECT_TRUE(test::holdsTheImage(port(name).flash));
    EXPECT_TRUE(dialog().logic().running());
}

TEST_F(SerialUpgradeTest, WithNoRateSelectedTheImageGoesAt2400) {
    const std::string name = addPort();
    // Repeat keeps the port open after the run, at the speed it was last set to.
    test::writeSettingsFile(settings, QStringLiteral("[TarvikInfo]\nBaud=-1\nAUTO=1\nAUTOTIME=60\n"));
    open(Language::English, test::upgradePackage(1));
    // Baud=-1 leaves no rate selected, the case this test covers.
    ASSERT_EQ(static_cast<QComboBox*>(dialog().control(id::kBaudCombo))->currentIndex(), -1);

    clickStartStop();
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("1"); }));
    EXPECT_EQ(port(name).hostRate, 2400U);
    // One speed change: the host rate is set to 2400 once and left there.
    EXPECT_EQ(port(name).counters.speedChanges, 1U);
}

TEST_F(SerialUpgradeTest, TheSelectedPortVanishingUnderARunStopsItAndClosesThePort) {
    sim::SerialDeviceFaults faults;
    // The device never answers, so the run is still under way when its port is removed.
    faults.neverWakes = true;
    const std::string gone = addPort(115200, faults);
    open(Language::English, test::upgradePackage(1));
    clickStartStop();
    ASSERT_TRUE(dialog().logic().running());
    ASSERT_TRUE(port(gone).open);

    world().removeSerialPort(gone);
    ASSERT_TRUE(waitUntil([&] { return !dialog().logic().running(); }));
    EXPECT_FALSE(UsartDevice::Instance().isOpen());
    EXPECT_EQ(startStopText(), QStringLiteral("Start"));
    // The port refresh has dropped the removed port, and no message or count is added for the
    // stopped run.
    EXPECT_EQ(portList().count(), 0);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(counterText(), QStringLiteral("0"));
}

}  // namespace
}  // namespace tarvik
