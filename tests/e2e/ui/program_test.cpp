#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/settings_store.h"
#include "ui_test_support.h"

namespace tarvik {
namespace {

QString settingsText(const SettingsStore& store) {
    QFile file(QString::fromStdString(store.filePath()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Whether the started program got its window up and is still running: once it is, it has cleared
// the restart flag that the test set.
::testing::AssertionResult cameUp(const QProcess& running, const SettingsStore& settings) {
    // Only a program that never comes up waits this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!settingsText(settings).contains(QStringLiteral("languageRestart=0")) &&
           running.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running.state() != QProcess::Running) {
        return ::testing::AssertionFailure() << "the program ended, exit code " << running.exitCode();
    }
    if (!settingsText(settings).contains(QStringLiteral("languageRestart=0"))) {
        return ::testing::AssertionFailure() << "no window came up: " << settingsText(settings).toStdString();
    }
    return ::testing::AssertionSuccess();
}

// The built program, copied with a package beside it into a folder whose name no shell would
// take as it stands, started in each language. Once its window is up it has cleared the restart
// flag, which is how this test sees it get there.
TEST(ProgramTest, StartsAsItselfInBothLanguagesWithAPackageBesideIt) {
    for (const int languageType : {0, 1}) {
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const std::filesystem::path folder =
            std::filesystem::path(root.path().toStdU16String()) / u"firmware tools" / u"升级 工具";
        std::filesystem::create_directories(folder);
        const std::filesystem::path program = folder / "tarvik";
        std::filesystem::copy_file(TARVIK_PROGRAM, program);
        test::writeInstallation(folder, {});

        // The program names its settings after its own file name.
        SettingsStore settings("tarvik");
        settings.writeInt(settings_key::kLanguageType, languageType);
        settings.writeInt(settings_key::kLanguageRestart, 1);
        ASSERT_TRUE(settingsText(settings).contains(QStringLiteral("languageRestart=1")));

        QProcess running;
        running.setProgram(QString::fromStdU16String(program.u16string()));
        // The program on the machine's own devices, not on the simulated ones these tests use.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("TARVIK_PLATFORM"));
        running.setProcessEnvironment(environment);
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start();
        ASSERT_TRUE(running.waitForStarted(20000)) << running.errorString().toStdString();

        EXPECT_TRUE(cameUp(running, settings)) << "language " << languageType;
        EXPECT_TRUE(settingsText(settings).contains(QStringLiteral("languageType=%1").arg(languageType)));
        running.kill();
        running.waitForFinished(20000);
    }
}

// `tarvik PACKAGE`: the program beside no package at all comes up on one named on its command line
// (with the key beside it), past Qt's own options; anything but one argument is refused.
TEST(ProgramTest, OpensThePackageNamedOnItsCommandLine) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::filesystem::path top(root.path().toStdU16String());
    std::filesystem::create_directories(top / "bin");
    std::filesystem::create_directories(top / u"下载");
    const std::filesystem::path program = top / "bin" / "tarvik";
    std::filesystem::copy_file(TARVIK_PROGRAM, program);
    test::writeInstallation(top / u"下载", {});
    const QString package = QString::fromStdU16String((top / u"下载" / "fw.gini").u16string());

    SettingsStore settings("tarvik");
    settings.writeInt(settings_key::kLanguageRestart, 1);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TARVIK_PLATFORM"));

    QProcess refused;
    refused.setProcessEnvironment(environment);
    refused.start(QString::fromStdU16String(program.u16string()), {package, package});
    ASSERT_TRUE(refused.waitForFinished(20000));
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_TRUE(refused.readAllStandardError().contains("usage: tarvik [PACKAGE]"));

    QProcess running;
    running.setProcessEnvironment(environment);
    running.setProcessChannelMode(QProcess::ForwardedChannels);
    running.start(QString::fromStdU16String(program.u16string()),
                  {QStringLiteral("-platform"), QStringLiteral("offscreen"), package});
    ASSERT_TRUE(running.waitForStarted(20000)) << running.errorString().toStdString();
    EXPECT_TRUE(cameUp(running, settings));
    running.kill();
    running.waitForFinished(20000);
}

// SIGTERM and SIGINT end the window as its close box does, with tarvik-flash's exit code for an
// interrupted run, rather than killing the process where it stands (with a device's interface
// perhaps taken from its driver by a boot-loader switch under way).
TEST(ProgramTest, EndsOnSigtermAndSigintThroughItsOwnClose) {
    for (const int signal : {SIGTERM, SIGINT}) {
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const std::filesystem::path folder(root.path().toStdU16String());
        const std::filesystem::path program = folder / "tarvik";
        std::filesystem::copy_file(TARVIK_PROGRAM, program);
        test::writeInstallation(folder, {});
        SettingsStore settings("tarvik");
        settings.writeInt(settings_key::kLanguageRestart, 1);

        QProcess running;
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start(QString::fromStdU16String(program.u16string()), {QStringLiteral("-platform"), QStringLiteral("offscreen")});
        ASSERT_TRUE(running.waitForStarted(20000)) << running.errorString().toStdString();
        ASSERT_TRUE(cameUp(running, settings)) << "signal " << signal;
        ASSERT_EQ(::kill(static_cast<pid_t>(running.processId()), signal), 0);
        ASSERT_TRUE(running.waitForFinished(20000)) << "still running after signal " << signal;
        EXPECT_EQ(running.exitStatus(), QProcess::NormalExit) << "killed by signal " << signal;
        EXPECT_EQ(running.exitCode(), 130) << "signal " << signal;
    }
}

}  // namespace
}  // namespace tarvik
