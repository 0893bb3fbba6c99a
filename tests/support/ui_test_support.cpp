#include "ui_test_support.h"

#include <chrono>
#include <fstream>
#include <string_view>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QWidget>
#include <gtest/gtest.h>

#include "package/key_file.h"
#include "package/tea.h"

namespace tarvik::test {
namespace {

// A key of these tests only.
constexpr std::string_view kTestKeyFile =
    "# test installation\n"
    "package-key = 8f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
    "tail-mask = Qzr\n"
    "handshake-multiplier = 0x2F1B\n"
    "handshake-addend = 40503\n";

void appendText(std::vector<std::uint8_t>& out, const std::u16string& text) {
    out.push_back(static_cast<std::uint8_t>(text.size() * 2));
    for (const char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
}

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

void RecordingHost::showMessage(QWidget*, const QString& text, const QString& informativeText) {
    messages.push_back(text);
    informativeTexts.push_back(informativeText);
    events.push_back("message " + text.toStdString());
}

bool RecordingHost::launchDetached(const QString& program, const QStringList& arguments) {
    launches.push_back({program, arguments});
    events.push_back("launch");
    return true;
}

std::vector<std::uint8_t> plainPackage(const PackageSpec& packageSpec) {
    std::vector<std::uint8_t> out;
    appendText(out, packageSpec.title);
    appendText(out, packageSpec.chipName);
    out.push_back(packageSpec.password ? 1 : 0);
    if (packageSpec.password) {
        appendText(out, *packageSpec.password);
    }
    out.push_back(packageSpec.linkMode);
    if (packageSpec.linkMode == 0) {
        appendLittleEndian(out, packageSpec.vendorId, 2);
        appendLittleEndian(out, packageSpec.productId, 2);
    } else {
        // The first two bytes of the serial rate are swapped against little-endian.
        out.push_back(static_cast<std::uint8_t>(packageSpec.serialBaudRate >> 8));
        out.push_back(static_cast<std::uint8_t>(packageSpec.serialBaudRate));
        out.push_back(static_cast<std::uint8_t>(packageSpec.serialBaudRate >> 16));
        out.push_back(static_cast<std::uint8_t>(packageSpec.serialBaudRate >> 24));
    }
    appendLittleEndian(out, packageSpec.imageSize, 4);
    appendLittleEndian(out, packageSpec.checksum, 2);
    out.insert(out.end(), packageSpec.image.begin(), packageSpec.image.end());
    return out;
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << file;
}

void writeKeyFile(const std::filesystem::path& directory) {
    writeFile(directory / kKeyFileName, std::string(kTestKeyFile));
}

HandshakeKey testHandshakeKey() {
    std::string error;
    const auto key = parseKeyFile(std::string(kTestKeyFile), error);
    EXPECT_TRUE(key.has_value()) << error;
    return key ? HandshakeKey{key->handshakeMultiplier, key->handshakeAddend} : HandshakeKey{};
}

void writePackage(const std::filesystem::path& directory, std::vector<std::uint8_t> plain) {
    std::string error;
    const auto key = parseKeyFile(std::string(kTestKeyFile), error);
    ASSERT_TRUE(key.has_value()) << error;
    tea::encipher(plain, key->packageKey, key->tailMask);
    writeFile(directory / "fw.gini", std::string(plain.begin(), plain.end()));
}

void writeInstallation(const std::filesystem::path& directory, const PackageSpec& packageSpec) {
    writeKeyFile(directory);
    writePackage(directory, plainPackage(packageSpec));
}

void writeSettingsFile(const SettingsStore& store, const QString& iniText) {
    // QSettings notices a file changed behind its back by its size and time; within one
    // millisecond only the size tells, so every version written here is longer than the last.
    static int writes = 0;
    ++writes;
    const QString path = QString::fromStdString(store.filePath());
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write((iniText + QStringLiteral("\n[Padding]\nPAD=%1\n").arg(QString(64 * writes, QLatin1Char('x')))).toUtf8());
}

std::string applicationNameForTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QString name = QStringLiteral("tarvik-test-%1-%2").arg(QString::fromUtf8(info->test_suite_name()),
                                                            QString::fromUtf8(info->name()));
    for (QChar& c : name) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('-')) {
            c = QLatin1Char('_');
        }
    }
    return name.toStdString();
}

void settle() {
    // Events posted while handling events (a close posted by a click) need another round.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

bool waitUntil(const std::function<bool()>& done) {
    // Only a hang reaches this.
    constexpr auto kDeadline = std::chrono::seconds(20);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool held = done();
    if (held) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || std::chrono::steady_clock::now() > deadline) {
            loop.quit();
        }
    });
    poll.start(std::chrono::milliseconds(2));
    loop.exec();
    return held;
}

ModalWatcher::ModalWatcher(std::function<void(QWidget&)> action) : onModal(std::move(action)) {
    timer.setInterval(0);
    connect(&timer, &QTimer::timeout, this, &ModalWatcher::poll);
    timer.start();
}

void ModalWatcher::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) {
        return;
    }
    // Stopped while the action runs: the modal window it closes must not be met again.
    timer.stop();
    ++modalsSeen;
    onModal(*modal);
    timer.start();
}

}  // namespace tarvik::test
