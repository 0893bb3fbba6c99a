// The whole program path of a serial upgrade on the machine's own platform: the window lists a
// pseudo-terminal as a port (TARVIK_EXTRA_PORTS), opens it with the real termios2 link when Start
// is pressed, and upgrades the simulated device that plays on the master side.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/settings_store.h"
#include "dialog/dialog_template.h"
#include "images.h"
#include "links/usart_device.h"
#include "pty.h"
#include "sim/serial_device_model.h"
#include "ui/tarvik_dlg.h"
#include "ui_test_support.h"

namespace tarvik {
namespace {

using testing::MasterSideDevice;
using testing::Pty;

TEST(SerialUpgradeOverPty, TheWindowUpgradesTheDeviceThroughTheRealLinkAndCountsIt) {
    // Held open, as a device on a cable never hears the line hang up between the link's opens.
    Pty pty(Pty::Slave::HeldOpen);
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(::setenv("TARVIK_EXTRA_PORTS", pty.slave().c_str(), 1), 0);

    QTemporaryDir installation;
    const std::filesystem::path directory(installation.path().toStdU16String());
    const std::vector<sim::ImageSegment> segments{{0x0800, sim::testing::noise(4000, 21)},
                                                  {0x6000, sim::testing::noise(300, 22)}};
    test::PackageSpec packageSpec;
    packageSpec.linkMode = 1;
    packageSpec.serialBaudRate = 4800;
    packageSpec.image = sim::testing::makeImage(segments);
    packageSpec.imageSize = sim::testing::dataBytes(segments);
    test::writeInstallation(directory, packageSpec);

    const QString portText = QStringLiteral("Virtual Port (%1)").arg(QString::fromStdString(pty.slave()));
    SettingsStore settings(test::applicationNameForTest());
    settings.writeText(settings_key::kComName, portText.toStdString());
    settings.writeInt(settings_key::kBaud, 11);  // 750000 bit/s, a rate only termios2 can set

    // The device hears bytes at the speed the slave is set to when it reads them: with its
    // application at the boot loader's 4800 bit/s, no speed change can overtake bytes still in the pty.
    sim::SerialDeviceConfig config;
    config.appBaudRate = packageSpec.serialBaudRate;
    config.key = test::testHandshakeKey();
    MasterSideDevice master(pty, config);

    test::RecordingHost host;
    {
        CTarvikDlg dialog({Language::English, directory, {}, {}, {}, {}}, settings, host);
        ASSERT_TRUE(dialog.OnInitDialog());
        dialog.show();
        test::settle();
        ASSERT_TRUE(dialog.logic().selectedPort().has_value());
        EXPECT_EQ(QString::fromStdString(*dialog.logic().selectedPort()), portText);

        static_cast<QPushButton*>(dialog.control(control_id::kStartStop))->click();
        ASSERT_TRUE(dialog.logic().running());
        ASSERT_TRUE(test::waitUntil([&] { return !dialog.logic().running(); }));
        EXPECT_TRUE(host.messages.empty());
        EXPECT_EQ(static_cast<QLineEdit*>(dialog.control(control_id::kCounter))->text(), QStringLiteral("1"));
        EXPECT_EQ(settings.readInt(settings_key::kDownCount, -1), 1);
        // Repeat off: the run is over and the port given up.
        EXPECT_FALSE(UsartDevice::Instance().isOpen());
    }
    master.Stop();
    EXPECT_EQ(master.ratesHeard(), (std::vector<std::uint32_t>{4800, 750000}));
    const auto mismatch = sim::flashMismatch(master.model().flash(), packageSpec.image);
    EXPECT_FALSE(mismatch) << *mismatch;
    EXPECT_EQ(master.model().counters().garbledBytes, 0U);
    EXPECT_EQ(master.model().counters().finishes, 1U);
    ::unsetenv("TARVIK_EXTRA_PORTS");
}

}  // namespace
}  // namespace tarvik
