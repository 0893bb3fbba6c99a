// The upgrade counter survives the program: killed with SIGKILL the instant a success shows, the
// settings file holds what the window showed; with a settings file that cannot be written at all,
// the window goes on counting in memory. Both run the program's own window in a child process
// (the demo check's driver), on the simulated devices beside a package.
#include <csignal>
#include <filesystem>
#include <string>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/settings_store.h"
#include "ui_test_support.h"
#include "upgrade_fixture.h"

namespace tarvik::test {
namespace {

// Where the driver keeps its settings below `configHome`.
QString organisationFolder(const QTemporaryDir& configHome) {
    return configHome.filePath(QString::fromUtf8(SettingsStore::kOrganization));
}
QString driverSettingsFile(const QTemporaryDir& configHome) {
    return organisationFolder(configHome) + QStringLiteral("/tarvik-demo-check.ini");
}

class CounterDurabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(installation.isValid() && configHome.isValid());
    }

    void install(std::uint8_t linkMode) {
        writeInstallation(std::filesystem::path(installation.path().toStdString()), upgradePackage(linkMode));
    }

    // Starts the driver for `upgrades` upgrades with the settings below configHome.
    void start(int upgrades, bool holdWhenShown) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        driver.setProcessEnvironment(environment);
        driver.setProcessChannelMode(QProcess::SeparateChannels);
        QStringList arguments{installation.path(), QString::number(upgrades)};
        if (holdWhenShown) {
            arguments << QStringLiteral("--hold-when-shown");
        }
        driver.start(QStringLiteral(TARVIK_WINDOW_DRIVER), arguments);
        ASSERT_TRUE(driver.waitForStarted(20000)) << driver.errorString().toStdString();
    }

    // The values the driver printed as shown, until it printed `last` or ended.
    QStringList shownUntil(const QString& last) {
        QStringList shown;
        while (!shown.contains(last)) {
            if (!driver.canReadLine() && !driver.waitForReadyRead(60000)) {
                break;  // it ended, or only a hang gets here
            }
            while (driver.canReadLine()) {
                const QString line = QString::fromUtf8(driver.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("shown "))) {
                    shown << line.mid(6);
                }
            }
        }
        return shown;
    }

    QTemporaryDir installation;
    QTemporaryDir configHome;
    QProcess driver;
};

TEST_F(CounterDurabilityTest, SigkillTheInstantASuccessShowsLeavesThatCountOnDisk) {
    const struct {
        const char* name;
        std::uint8_t linkMode;
        int upgrades;
    } cases[] = {
        {"one HID upgrade", 0, 1},
        {"the third of a HID Repeat series", 0, 3},
        {"one serial upgrade", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(organisationFolder(configHome)).removeRecursively();
        install(c.linkMode);
        start(c.upgrades, true);
        const QString last = QString::number(c.upgrades);
        const QStringList shown = shownUntil(last);
        ASSERT_TRUE(shown.contains(last)) << "shown: " << shown.join(QLatin1Char(' ')).toStdString()
                                          << "\n" << driver.readAllStandardError().toStdString();

        // The driver is stopped inside the change that showed the count; nothing after it ran.
        ::kill(static_cast<pid_t>(driver.processId()), SIGKILL);
        ASSERT_TRUE(driver.waitForFinished(20000));
        EXPECT_EQ(driver.exitStatus(), QProcess::CrashExit);

        QFile onDisk(driverSettingsFile(configHome));
        ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(onDisk.readAll());
        EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("^DOWNCNT=%1$").arg(last),
                                                     QRegularExpression::MultilineOption)))
            << text.toStdString();
    }
}

TEST_F(CounterDurabilityTest, ASettingsPathBlockedByARegularFileLeavesTheWindowCountingInMemory) {
    // Tests run as root, which permissions would not stop: the settings folder is a file instead.
    const QByteArray blocker = "not a folder\n";
    writeFile(organisationFolder(configHome).toStdString(), blocker.toStdString());
    install(0);

    // The driver ends with 0 only when it counted both upgrades without a message and reads the
    // count back as it counted it.
    start(2, false);
    // Longer than the driver gives itself, so that a driver that gave up says why.
    ASSERT_TRUE(driver.waitForFinished(120000));
    EXPECT_EQ(driver.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();
    EXPECT_TRUE(driver.readAllStandardOutput().contains("2 upgrade(s) counted, 2 stored"));

    QFile file(organisationFolder(configHome));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), blocker);
}

}  // namespace
}  // namespace tarvik::test
