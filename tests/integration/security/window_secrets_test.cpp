// The key file's values and a package's password appear in nothing the window shows or prints and
// in no file it writes: not in a message, not in the text of any widget of any window, not on the
// process's stdout or stderr, not in the settings or beside the package. The window runs on the
// simulated devices with the secrets tests' installation, through the password prompt, upgrades
// that succeed and fail, and key files and packages it must refuse; the real program runs too,
// as a separate process, through its start-up.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QMetaProperty>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "package/key_file.h"
#include "package/tea.h"
#include "run_program.h"
#include "secrets.h"
#include "ui/password_dlg.h"
#include "upgrade_fixture.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
namespace id = control_id;
using security::fileLeaks;
using security::kKey;
using security::kOtherKey;
using security::kPassword;
using security::KeyMaterial;
using security::leaks;
using security::readAll;
using test::waitUntil;
using test::world;

std::u16string passwordUnits() { return QString::fromStdString(kPassword).toStdU16String(); }

HandshakeKey handshakeOf(const KeyMaterial& key) { return {key.multiplier, key.addend}; }

// The key file as given and a package enciphered with `packageKey`, in `directory`.
void writeSecretInstallation(const fs::path& directory, const std::string& keyFile, const KeyMaterial& packageKey,
             const test::PackageSpec& packageSpec) {
    test::writeFile(directory / kKeyFileName, keyFile);
    std::string error;
    const auto key = parseKeyFile(packageKey.file(), error);
    ASSERT_TRUE(key.has_value()) << error;
    std::vector<std::uint8_t> bytes = test::plainPackage(packageSpec);
    tea::encipher(bytes, key->packageKey, key->tailMask);
    test::writeFile(directory / "fw.gini", std::string(bytes.begin(), bytes.end()));
}

test::PackageSpec passwordPackage(std::uint8_t linkMode) {
    test::PackageSpec packageSpec = test::upgradePackage(linkMode);
    packageSpec.password = passwordUnits();
    return packageSpec;
}

// Every text a widget holds in a string property (title, text, tool tip, accessible name, ...),
// and a combo box's items, which are no property.
// Answers the password prompt with the package's password.
void typeThePassword(QWidget& modal) {
    auto* prompt = qobject_cast<PasswordDlg*>(&modal);
    ASSERT_NE(prompt, nullptr);
    static_cast<QLineEdit*>(prompt->control(id::kPasswordEdit))->setText(QString::fromStdString(kPassword));
    static_cast<QPushButton*>(prompt->control(id::kOk))->click();
}

void collectTexts(const QWidget& widget, std::string& out) {
    const QMetaObject* meta = widget.metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QVariant value = property.read(&widget);
        if (value.typeId() == QMetaType::QString) {
            out += value.toString().toStdString() + "\n";
        } else if (value.typeId() == QMetaType::QStringList) {
            out += value.toStringList().join(QLatin1Char('\n')).toStdString() + "\n";
        }
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) {
        for (int i = 0; i < combo->count(); ++i) {
            out += combo->itemText(i).toStdString() + "\n";
        }
    }
}

// The text of every widget of every window there is now.
std::string everyWidgetText() {
    std::string out;
    for (const QWidget* widget : QApplication::allWidgets()) {
        collectTexts(*widget, out);
    }
    return out;
}

// Every file under `root` with its bytes.
std::map<fs::path, std::string> filesUnder(const fs::path& root) {
    std::map<fs::path, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) {
            files[it->path()] = readAll(it->path());
        }
    }
    return files;
}

// What this process writes to its stdout and stderr meanwhile, Qt's warnings included, goes to a
// file instead, to be read back.
class PrintedCapture {
public:
    explicit PrintedCapture(const fs::path& file) : path(file) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        savedOut = ::dup(1);
        savedErr = ::dup(2);
        ::dup2(target, 1);
        ::dup2(target, 2);
        ::close(target);
    }
    ~PrintedCapture() { finish(); }
    PrintedCapture(const PrintedCapture&) = delete;
    PrintedCapture& operator=(const PrintedCapture&) = delete;

    std::string finish() {
        if (savedOut >= 0) {
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            ::dup2(savedOut, 1);
            ::dup2(savedErr, 2);
            ::close(savedOut);
            ::close(savedErr);
            savedOut = savedErr = -1;
        }
        return readAll(path);
    }

private:
    fs::path path;
    int savedOut = -1;
    int savedErr = -1;
};

class WindowSecretsTest : public test::UpgradeDialogTest {
protected:
    void SetUp() override {
        UpgradeDialogTest::SetUp();
        ASSERT_TRUE(scratch.isValid());
        configHome = qEnvironmentVariable("XDG_CONFIG_HOME").toStdU16String();
        ASSERT_FALSE(configHome.empty());
    }
    void TearDown() override {
        // A scenario cut short by a failed assertion: its window goes before the devices do, and
        // what it printed is shown.
        if (printed) {
            std::cerr << printed->finish();
            printed.reset();
        }
        closeWindow();
        UpgradeDialogTest::TearDown();
    }

    // A scenario starts here: what is on disk now is the test's own, and from now on what the
    // process prints is kept.
    void begin() {
        host.messages.clear();
        before = filesUnder(configHome);
        const auto installed = filesUnder(directory());
        before.insert(installed.begin(), installed.end());
        printed.emplace(fs::path(scratch.path().toStdU16String()) / "printed.txt");
    }

    // ... and ends here: every message, every widget's text, everything printed and every file
    // written or changed meanwhile is searched for the secrets.
    void end(const std::string& scenario) {
        const std::string widgets = everyWidgetText();
        const std::string output = printed->finish();
        printed.reset();
        // Shown again where the test's own output goes: a failure inside the scenario said so there.
        std::cerr << output;
        for (const QString& message : host.messages) {
            EXPECT_EQ(leaks(message.toStdString()), std::vector<std::string>{})
                << scenario << " showed " << message.toStdString();
        }
        EXPECT_EQ(leaks(widgets), std::vector<std::string>{}) << scenario << ": a widget holds a secret";
        EXPECT_EQ(leaks(output), std::vector<std::string>{}) << scenario << " printed it";
        auto after = filesUnder(configHome);
        const auto installed = filesUnder(directory());
        after.insert(installed.begin(), installed.end());
        for (const auto& [path, bytes] : after) {
            const auto earlier = before.find(path);
            if (earlier == before.end() || earlier->second != bytes) {
                EXPECT_EQ(fileLeaks(bytes), std::vector<std::string>{}) << scenario << " wrote " << path;
            }
        }
    }

    // Opens the window on the installation written for it; a password prompt, if one comes, is
    // answered by `answerPrompt`. False when the window refused the installation.
    bool openWindow(Language language, std::function<void(QWidget&)> answerPrompt = {}) {
        window = makeDialog(language);
        if (answerPrompt) {
            onModal = std::move(answerPrompt);
        }
        if (!window->OnInitDialog()) {
            return false;
        }
        window->show();
        test::settle();
        return true;
    }

    // Starts an upgrade and waits for its end: the counter going up, or the run ending in failure.
    void upgrade(bool succeeds) {
        auto* startStop = static_cast<QPushButton*>(window->control(id::kStartStop));
        startStop->click();
        if (succeeds) {
            ASSERT_TRUE(waitUntil([&] { return test::textOf(window->control(id::kCounter)) == QStringLiteral("1"); }));
        }
        ASSERT_TRUE(waitUntil([&] { return !window->logic().running(); }));
        test::settle();
    }

    void closeWindow() {
        if (window) {
            window->close();
            test::settle();
            window.reset();
        }
    }

    sim::SimDeviceId plugHid(const sim::HidBootloaderFaults& faults = {}) {
        sim::HidBootloaderConfig bootLoader;
        bootLoader.key = handshakeOf(kKey);
        bootLoader.faults = faults;
        return world().plugHidApplication({0x1234, 0x5678, false}, bootLoader);
    }
    std::string addSerialPort(const sim::SerialDeviceFaults& faults = {}) {
        sim::SerialDeviceConfig device;
        device.key = handshakeOf(kKey);
        device.faults = faults;
        return world().addSerialPort(device);
    }

    QTemporaryDir scratch;
    fs::path configHome;
    std::map<fs::path, std::string> before;
    std::optional<PrintedCapture> printed;
    std::unique_ptr<CTarvikDlg> window;
};

TEST_F(WindowSecretsTest, APasswordPackageAskedForWrongThenRightAndUpgradedOverHid) {
    writeSecretInstallation(directory(), kKey.file(), kKey, passwordPackage(0));
    const auto device = plugHid();
    std::string promptTexts;
    int prompts = 0;
    begin();
    const bool opened = openWindow(Language::English, [&](QWidget& modal) {
        ++prompts;
        auto* prompt = qobject_cast<PasswordDlg*>(&modal);
        ASSERT_NE(prompt, nullptr);
        // Every window as the prompt comes up, before anything is typed: none of it may hold the
        // password the prompt checks against.
        promptTexts = everyWidgetText();
        auto* entry = static_cast<QLineEdit*>(prompt->control(id::kPasswordEdit));
        auto* ok = static_cast<QPushButton*>(prompt->control(id::kOk));
        entry->setText(QString::fromStdString(kPassword).chopped(1));
        ok->click();
        promptTexts += everyWidgetText();
        entry->setText(QString::fromStdString(kPassword));
        ok->click();
    });
    ASSERT_TRUE(opened);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("error")});
    upgrade(true);
    EXPECT_TRUE(test::holdsTheImage(this->device(device).flash));
    EXPECT_EQ(leaks(promptTexts), std::vector<std::string>{}) << "a widget held a secret while the prompt was up";
    end("password prompt and HID upgrade");
    closeWindow();
}

TEST_F(WindowSecretsTest, ASerialUpgradeOfAPasswordPackage) {
    writeSecretInstallation(directory(), kKey.file(), kKey, passwordPackage(1));
    const std::string name = addSerialPort();
    begin();
    ASSERT_TRUE(openWindow(Language::Chinese, typeThePassword));
    upgrade(true);
    EXPECT_TRUE(test::holdsTheImage(port(name).flash));
    EXPECT_TRUE(host.messages.empty());
    end("serial upgrade");
    closeWindow();
}

TEST_F(WindowSecretsTest, FailedUpgradesOverBothLinks) {
    {
        writeSecretInstallation(directory(), kKey.file(), kKey, test::upgradePackage(0));
        sim::HidBootloaderFaults faults;
        faults.wrongSum = true;
        plugHid(faults);
        begin();
        ASSERT_TRUE(openWindow(Language::English));
        upgrade(false);
        EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("Upgrade failed")});
        end("failed HID upgrade");
        closeWindow();
    }
    {
        writeSecretInstallation(directory(), kKey.file(), kKey, passwordPackage(1));
        sim::SerialDeviceFaults faults;
        faults.silentFrames = {1, 2, 3};
        addSerialPort(faults);
        begin();
        ASSERT_TRUE(openWindow(Language::Chinese, typeThePassword));
        upgrade(false);
        EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("升级失败")});
        end("failed serial upgrade");
        closeWindow();
    }
}

TEST_F(WindowSecretsTest, BrokenKeyFilesAndAnotherInstallationsPackageAreRefusedWithoutSayingWhy) {
    const std::string keyLine = "package-key = " + kKey.packageKeyHex + "\n";
    const std::string maskLine = "tail-mask = " + kKey.tailMask + "\n";
    const std::string multiplierLine = "handshake-multiplier = " + std::to_string(kKey.multiplier) + "\n";
    const std::string addendLine = "handshake-addend = " + std::to_string(kKey.addend) + "\n";
    const struct {
        const char* name;
        std::string keyFile;
        const KeyMaterial* packageKey;
    } rows[] = {
        {"key one digit too long", "package-key = " + kKey.packageKeyHex + "0\n" + maskLine + multiplierLine +
                                       addendLine, &kKey},
        {"key with a stray letter", "package-key = " + kKey.packageKeyHex.substr(0, 31) + "g\n" + maskLine +
                                        multiplierLine + addendLine, &kKey},
        {"key without a name", kKey.packageKeyHex + "\n" + maskLine + multiplierLine + addendLine, &kKey},
        {"key with a trailing word", "package-key = " + kKey.packageKeyHex + " " + kKey.tailMask + "\n" + maskLine +
                                         multiplierLine + addendLine, &kKey},
        {"tail mask of four letters", keyLine + "tail-mask = " + kKey.tailMask + "q\n" + multiplierLine +
                                          addendLine, &kKey},
        {"multiplier not a number", keyLine + maskLine + "handshake-multiplier = " + std::to_string(kKey.multiplier) +
                                        "x\n" + addendLine, &kKey},
        {"addend out of range", keyLine + maskLine + multiplierLine + "handshake-addend = " +
                                    std::to_string(kKey.addend) + "00000\n", &kKey},
        {"a package of another installation", kKey.file(), &kOtherKey},
        {"another installation's key", kOtherKey.file(), &kKey},
    };
    for (const auto& row : rows) {
        writeSecretInstallation(directory(), row.keyFile, *row.packageKey, passwordPackage(0));
        begin();
        EXPECT_FALSE(openWindow(Language::English)) << row.name;
        EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("File error, please contact the developer")})
            << row.name;
        end(row.name);
        window.reset();
    }
    EXPECT_TRUE(unexpectedModals.empty());
}

// The built program as a user starts it, in folders of its own and an environment with nothing of
// the tests' in it. Its window is up once it has cleared the restart flag, which it does after
// loading the key and the package and plugging in the demo devices: all it prints on the way has
// been printed by then.
TEST(WindowProgramSecrets, TheProgramPrintsAndWritesNoSecretOnItsWayUp) {
    const struct {
        const char* name;
        const char* fault;  // TARVIK_SIM_FAULT: a mistyped one is reported on stderr
    } rows[] = {{"a clean start", ""}, {"a start with a mistyped simulation setting", "no-such-fault"}};
    for (const auto& row : rows) {
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const fs::path base(root.path().toStdU16String());
        const std::vector<std::string> folders{"install", "home", "config", "cache", "data", "runtime", "tmp", "work"};
        for (const std::string& folder : folders) {
            fs::create_directories(base / folder);
        }
        fs::permissions(base / "runtime", fs::perms::owner_all);
        const fs::path programDir = base / "install";
        fs::copy_file(TARVIK_PROGRAM, programDir / "tarvik");
        writeSecretInstallation(programDir, kKey.file(), kKey, passwordPackage(0));
        // As after a language switch, so the window comes up without asking for the password.
        const fs::path settings = base / "config" / SettingsStore::kOrganization / "tarvik.ini";
        fs::create_directories(settings.parent_path());
        test::writeFile(settings,
                        std::string("[") + SettingsStore::kSection + "]\n" + settings_key::kLanguageRestart + "=1\n");
        const auto beforeInstall = filesUnder(programDir);

        QProcessEnvironment environment;
        const std::map<QString, std::string> paths{{QStringLiteral("HOME"), "home"},
                                                   {QStringLiteral("XDG_CONFIG_HOME"), "config"},
                                                   {QStringLiteral("XDG_CACHE_HOME"), "cache"},
                                                   {QStringLiteral("XDG_DATA_HOME"), "data"},
                                                   {QStringLiteral("XDG_RUNTIME_DIR"), "runtime"},
                                                   {QStringLiteral("TMPDIR"), "tmp"}};
        for (const auto& [name, folder] : paths) {
            environment.insert(name, QString::fromStdU16String((base / folder).u16string()));
        }
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        environment.insert(QStringLiteral("TARVIK_PLATFORM"), QStringLiteral("sim"));
        environment.insert(QStringLiteral("TARVIK_SIM_FAULT"), QString::fromUtf8(row.fault));
        const QProcessEnvironment mine = QProcessEnvironment::systemEnvironment();
        for (const QString& sanitizer :
             {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS"), QStringLiteral("LSAN_OPTIONS")}) {
            if (mine.contains(sanitizer)) {
                environment.insert(sanitizer, mine.value(sanitizer));
            }
        }

        QProcess program;
        program.setProgram(QString::fromStdU16String((programDir / "tarvik").u16string()));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(QString::fromStdU16String((base / "work").u16string()));
        program.setStandardInputFile(QProcess::nullDevice());
        program.start();
        ASSERT_TRUE(program.waitForStarted(20000)) << program.errorString().toStdString();
        // Only a program that never comes up waits this long.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readAll(settings).find(std::string(settings_key::kLanguageRestart) + "=0") == std::string::npos &&
               program.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(program.state(), QProcess::Running) << row.name << ": ended, exit code " << program.exitCode();
        program.kill();
        program.waitForFinished(20000);
        const std::string out = program.readAllStandardOutput().toStdString();
        const std::string err = program.readAllStandardError().toStdString();
        EXPECT_NE(readAll(settings).find(std::string(settings_key::kLanguageRestart) + "=0"), std::string::npos)
            << row.name << ": the window never came up\n" << err;
        if (*row.fault != '\0') {
            EXPECT_NE(err.find("TARVIK_SIM_FAULT"), std::string::npos) << err;
        }
        EXPECT_EQ(leaks(out), std::vector<std::string>{}) << row.name << " printed:\n" << out;
        EXPECT_EQ(leaks(err), std::vector<std::string>{}) << row.name << " printed:\n" << err;
        for (const std::string& folder : folders) {
            for (const auto& [path, bytes] : filesUnder(base / folder)) {
                const auto written = beforeInstall.find(path);
                if (folder != "install" || written == beforeInstall.end() || written->second != bytes) {
                    EXPECT_EQ(fileLeaks(bytes), std::vector<std::string>{}) << row.name << " wrote " << path;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarvik
