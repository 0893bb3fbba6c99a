/*
 * Supplies the upgrade dialog tests with one fixed two-segment image, a package that carries it,
 * and a check that simulated flash matches it, plus the fixture that plugs simulated HID and
 * serial devices into the shared world. SetUp deletes the settings file and sets a 20 ms
 * re-enumeration delay. TearDown stops and drops the open dialog, then unplugs every HID device
 * and removes every serial port, closes both process-wide link objects and settles the event queue
 * before the base fixture tears down. open() closes the previous dialog before making the next, so
 * the fixture holds at most one.
 */
#include "upgrade_fixture.h"

#include <QFile>

#include "links/usart_device.h"
#include "links/win_hid_device.h"

namespace tarvik::test {

using namespace std::chrono_literals;

// Built on the first call and returned by reference, so the package and holdsTheImage compare the
// same segments; 4032 = 63 × 64 and 320 = 5 × 64.
const std::vector<sim::ImageSegment>& upgradeSegments() {
    // Whole 64-byte reports, as a HID package's segments are padded to.
    static const std::vector<sim::ImageSegment> segments{{0x0800, sim::testing::noise(4032, 11)},
                                                          {0x4000, sim::testing::noise(320, 12)}};
    return segments;
}

// Only linkMode and the image are set; vendor and product ids keep PackageSpec's defaults, which
// plugApplication also reads.
PackageSpec upgradePackage(std::uint8_t linkMode) {
    PackageSpec packageSpec;
    packageSpec.linkMode = linkMode;
    packageSpec.image = sim::testing::makeImage(upgradeSegments());
    // imageSize comes from the same segments, so it agrees with the image built above.
    packageSpec.imageSize = sim::testing::dataBytes(upgradeSegments());
    return packageSpec;
}

::testing::AssertionResult holdsTheImage(const sim::FlashMemory& flash) {
    // The expected image is rebuilt from upgradeSegments() on each call; any mismatch text becomes
    // the failure message, and no value means the flash matches.
    const auto mismatch = sim::flashMismatch(flash, sim::testing::makeImage(upgradeSegments()));
    if (mismatch) {
        return ::testing::AssertionFailure() << *mismatch;
    }
    return ::testing::AssertionSuccess();
}

void UpgradeDialogTest::SetUp() {
    MainDialogTest::SetUp();
    // A test run again in the same process (--gtest_repeat) starts from no settings too.
    QFile::remove(QString::fromStdString(settings.filePath()));
    world().setReenumerationDelay(20ms);
}

void UpgradeDialogTest::TearDown() {
    // Must come before the unplugging, so a running upgrade is stopped through the dialog while
    // its device still exists.
    closeCurrent();
    // Device ids and port numbers count up from 1 and stay known once unplugged.
    for (sim::SimDeviceId id = 1; world().hidDevice(id); ++id) {
        world().unplugHid(id);
    }
    // Ports are named sim1, sim2, …; removal stops at the first missing number.
    for (int number = 1; world().serialPort("sim" + std::to_string(number)); ++number) {
        world().removeSerialPort("sim" + std::to_string(number));
    }
    // The device objects are the process's: the next test finds both links closed.
    WinHidDevice::Instance().Close();
    UsartDevice::Instance().Close();
    // Delivers the events that the closes and unplugs posted, so none of them reaches the next
    // test.
    settle();
    MainDialogTest::TearDown();
}

sim::SimDeviceId UpgradeDialogTest::plugApplication(const sim::HidBootloaderFaults& faults) {
    // The package is built only for its vendor and product ids; its image is not used here.
    const PackageSpec packageSpec = upgradePackage(0);
    sim::HidBootloaderConfig bootLoader;
    bootLoader.key = testHandshakeKey();
    bootLoader.faults = faults;
    // The device comes up as an application with the package's ids, and its bootloader uses the
    // test key and the given faults.
    return world().plugHidApplication({packageSpec.vendorId, packageSpec.productId, false}, bootLoader);
}

sim::SimDeviceId UpgradeDialogTest::plugBootLoader(const sim::HidBootloaderFaults& faults) {
    sim::HidBootloaderConfig bootLoader;
    bootLoader.key = testHandshakeKey();
    bootLoader.faults = faults;
    return world().plugHidBootloader(bootLoader);
}

std::string UpgradeDialogTest::addPort(std::uint32_t appBaudRate, const sim::SerialDeviceFaults& faults) {
    sim::SerialDeviceConfig device;
    device.appBaudRate = appBaudRate;
    device.key = testHandshakeKey();
    device.faults = faults;
    return world().addSerialPort(device);
}

void UpgradeDialogTest::closeCurrent() {
    // While idle the same click would start an upgrade, hence the running() check; while running
    // it stops one the way a user would.
    if (current && current->logic().running()) {
        clickStartStop();
    }
    // reset() on an empty pointer does nothing, so this also works before the first open().
    current.reset();
}

CTarvikDlg& UpgradeDialogTest::open(Language language, const PackageSpec& packageSpec) {
    closeCurrent();
    current = openDialog(language, packageSpec);
    return dialog();
}

std::vector<QString> UpgradeDialogTest::portListEntries() {
    std::vector<QString> entries;
    // Copies the combo box's items in display order; an empty list gives an empty vector.
    for (int i = 0; i < portList().count(); ++i) {
        entries.push_back(portList().itemText(i));
    }
    return entries;
}

}  // namespace tarvik::test
