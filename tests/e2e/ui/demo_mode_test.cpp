// The window as the program sets it up, on the simulated platform: the demo devices are there
// before the layout, and a HID Repeat series goes on device after device by itself.
#include <gtest/gtest.h>

#include "dialog/program_setup.h"
#include "upgrade_fixture.h"

namespace tarvik {
namespace {

using test::UpgradeDialogTest;
using test::waitUntil;

class DemoModeTest : public UpgradeDialogTest {
protected:
    void SetUp() override {
        UpgradeDialogTest::SetUp();
        packageLoaded = programDialogSetup(Language::English, {}).packageLoaded;
    }

    // Ids of their own: a demo device left plugged in matches no other test's package.
    static test::PackageSpec demoPackage(std::uint8_t linkMode) {
        test::PackageSpec packageSpec = test::upgradePackage(linkMode);
        packageSpec.vendorId = 0xDE00;
        packageSpec.productId = 0x0001;
        return packageSpec;
    }
};

TEST_F(DemoModeTest, TheSerialDemoPortIsListedAndChosenAtStart) {
    open(Language::English, demoPackage(1));
    ASSERT_EQ(portList().count(), 1);
    EXPECT_TRUE(portList().currentText().startsWith(QStringLiteral("Simulated Port (sim")));
    clickStartStop();
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("1"); }));
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(DemoModeTest, AHidRepeatSeriesTakesOneFreshDeviceAfterAnother) {
    settings.writeInt(settings_key::kRepeat, 1);
    open(Language::English, demoPackage(0));
    clickStartStop();
    // The first device is there at Start; the second is plugged in once the first is done.
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("2"); }));
    EXPECT_EQ(storedInt(settings_key::kDownCount), 2);
    EXPECT_TRUE(dialog().logic().running());
    EXPECT_TRUE(host.messages.empty());
}

}  // namespace
}  // namespace tarvik
