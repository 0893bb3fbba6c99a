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
#include "test_installation.h"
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
