// The whole program path of a serial upgrade on the machine's own platform: the window lists a
// pseudo-terminal as a port (TARVIK_EXTRA_PORTS), opens it with the real termios2 link when Start
// is pressed, and upgrades the simulated device that plays on the master side.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/settings_store.h"
#include "images.h"
#include "links/usart_device.h"
#include "platform/linux/termios2.h"
#include "platform/sim/serial_device_model.h"
#include "ui/dialog_template.h"
#include "ui/tarvik_dlg.h"
#include "ui_test_support.h"

namespace tarvik {
namespace {

// A pseudo-terminal whose slave the test also holds open (without locking it), so the master
// never sees the line hang up between the link's opens, as a device on a cable would not.
class Pty {
public:
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
            ::ptsname_r(master, name, sizeof name) == 0) {
            slave = name;
            holder = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~Pty() {
        for (const int fd : {holder, master}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master >= 0 && holder >= 0; }

    int master = -1;
    std::string slave;

private:
    int holder = -1;
};

// The device on the master side, on a thread of its own. It hears what arrives at the line speed
// the slave is set to when it reads: the link changes speed only after an answer that follows
// the bytes before it, so those have been read by then (with the device's application at the
// boot loader's 4800 bit/s, no speed change can overtake bytes still in the pty).
class MasterSideDevice {
public:
    MasterSideDevice(const Pty& ptyIn, sim::SerialDeviceConfig config)
        : pty(ptyIn), model(std::move(config)), stop(::eventfd(0, EFD_CLOEXEC)) {
        model.SetTransmit([this](std::span<const std::uint8_t> bytes) {
            [[maybe_unused]] const ssize_t n = ::write(pty.master, bytes.data(), bytes.size());
        });
        thread = std::thread([this] { run(); });
    }
    ~MasterSideDevice() {
        halt();
        ::close(stop);
    }
    MasterSideDevice(const MasterSideDevice&) = delete;
    MasterSideDevice& operator=(const MasterSideDevice&) = delete;

    void halt() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(stop, &one, sizeof one);
            thread.join();
        }
    }
    // Once halted.
    const sim::SerialDeviceModel& device() const { return model; }
    std::vector<std::uint32_t> ratesHeard() const {
        const std::lock_guard lock(mutex);
        return rates;
    }

private:
    void run() {
        std::uint8_t buffer[4096];
        while (true) {
            pollfd fds[2] = {{pty.master, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0 || (fds[0].revents & POLLIN) == 0) {
                return;
            }
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            const std::uint32_t rate = termios2::lineRate(pty.master).value_or(0);
            {
                const std::lock_guard lock(mutex);
                if (rates.empty() || rates.back() != rate) {
                    rates.push_back(rate);
                }
            }
            model.Receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), rate);
        }
    }

    const Pty& pty;
    sim::SerialDeviceModel model;
    int stop;
    mutable std::mutex mutex;
    std::vector<std::uint32_t> rates;
    std::thread thread;
};

TEST(SerialUpgradeOverPty, TheWindowUpgradesTheDeviceThroughTheRealLinkAndCountsIt) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(::setenv("TARVIK_EXTRA_PORTS", pty.slave.c_str(), 1), 0);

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

    const QString portText = QStringLiteral("Virtual Port (%1)").arg(QString::fromStdString(pty.slave));
    SettingsStore settings(test::applicationNameForTest());
    settings.writeText(settings_key::kComName, portText);
    settings.writeInt(settings_key::kBaud, 11);  // 750000 bit/s, a rate only termios2 can set

    sim::SerialDeviceConfig config;
    config.appBaudRate = packageSpec.serialBaudRate;
    config.key = test::testHandshakeKey();
    MasterSideDevice master(pty, config);

    test::RecordingHost host;
    {
        CTarvikDlg dialog({Language::English, directory, QString(), {}, {}}, settings, host);
        ASSERT_TRUE(dialog.OnInitDialog());
        dialog.show();
        test::settle();
        ASSERT_TRUE(dialog.selectedPort().has_value());
        EXPECT_EQ(QString::fromStdString(*dialog.selectedPort()), portText);

        static_cast<QPushButton*>(dialog.control(control_id::kStartStop))->click();
        ASSERT_TRUE(dialog.running());
        ASSERT_TRUE(test::waitUntil([&] { return !dialog.running(); }));
        EXPECT_TRUE(host.messages.empty());
        EXPECT_EQ(static_cast<QLineEdit*>(dialog.control(control_id::kCounter))->text(), QStringLiteral("1"));
        EXPECT_EQ(settings.readInt(settings_key::kDownCount, -1), 1);
        // Repeat off: the run is over and the port given up.
        EXPECT_FALSE(UsartDevice::Instance().isOpen());
    }
    master.halt();
    EXPECT_EQ(master.ratesHeard(), (std::vector<std::uint32_t>{4800, 750000}));
    const auto mismatch = sim::flashMismatch(master.device().flash(), packageSpec.image);
    EXPECT_FALSE(mismatch) << *mismatch;
    EXPECT_EQ(master.device().counters().garbledBytes, 0U);
    EXPECT_EQ(master.device().counters().finishes, 1U);
    ::unsetenv("TARVIK_EXTRA_PORTS");
}

}  // namespace
}  // namespace tarvik

// On Qt's offscreen platform and the machine's own devices, with settings of its own.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("TARVIK_PLATFORM");
    QTemporaryDir configHome;
    if (!configHome.isValid()) {
        return 2;
    }
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
