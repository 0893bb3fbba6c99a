#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include "app/settings_store.h"
#include "protocol/run_event.h"
#include "ui/dialog_host.h"

namespace tarvik::test {

// A host that records what the dialogs ask for; nothing blocks and nothing is started.
class RecordingHost final : public DialogHost {
public:
    struct Launch {
        QString program;
        QStringList arguments;
    };

    void showMessage(QWidget* owner, const QString& text, const QString& informativeText = QString()) override;
    bool launchDetached(const QString& program, const QStringList& arguments) override;

    std::vector<QString> messages;
    // Beside each of `messages`: the text beneath it, empty when none.
    std::vector<QString> informativeTexts;
    std::vector<Launch> launches;
    // Closing the links and launching, in the order they happened.
    std::vector<std::string> events;
};

// The fields of a package written by the tests.
struct PackageSpec {
    std::u16string title;
    std::u16string chipName;
    std::optional<std::u16string> password;  // a password package when set, even when empty
    std::uint8_t linkMode = 0;
    std::uint16_t vendorId = 0x1234;
    std::uint16_t productId = 0x5678;
    std::uint32_t serialBaudRate = 115200;
    std::uint32_t imageSize = 8;
    std::uint16_t checksum = 0x1A2B;
    std::vector<std::uint8_t> image{0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
};

// The deciphered bytes of a package, laid out as the loader reads them.
std::vector<std::uint8_t> plainPackage(const PackageSpec& packageSpec);

// Writes the test key file "tarvik.key" and, enciphered with it, the package "fw.gini".
void writeInstallation(const std::filesystem::path& directory, const PackageSpec& packageSpec);
void writeKeyFile(const std::filesystem::path& directory);
// The handshake constants of that key file, for the devices the tests simulate.
HandshakeKey testHandshakeKey();
// Enciphers `plain` with the test key into "fw.gini".
void writePackage(const std::filesystem::path& directory, std::vector<std::uint8_t> plain);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// Replaces the settings file with `iniText`, as a user or another program may.
void writeSettingsFile(const SettingsStore& store, const QString& iniText);

// A settings application name of the running test alone, so tests never see each other's values
// even when they share one process.
std::string applicationNameForTest();

// Runs the posted events until none is left (a nested modal loop runs inside this).
void settle();

// Runs the event loop until `done` holds, for threads that post to it; false when only a hang
// would have kept it from holding.
bool waitUntil(const std::function<bool()>& done);

// Watches for a modal window and, once one is up, runs `action` on it from inside its own event
// loop. The action must end the modal window; what it saw stays for the test to check.
class ModalWatcher : public QObject {
public:
    explicit ModalWatcher(std::function<void(QWidget& modal)> action);

    int seen() const { return modalsSeen; }

private:
    void poll();

    std::function<void(QWidget&)> onModal;
    QTimer timer;
    int modalsSeen = 0;
};

}  // namespace tarvik::test
