#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QString>

#include "app/settings_store.h"
#include "app/strings.h"
#include "package/package.h"
#include "protocol/run_event.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tarvik {

class DialogHost;

// The program's icon in every size it is drawn in.
QIcon programIcon();

// What the main dialog is given by the program around it.
struct DialogSetup {
    Language language = Language::Chinese;
    // Where the key file and the package lie: the executable's directory in the program.
    std::filesystem::path packageDirectory;
    // The program that the language switch starts again: the running executable.
    QString executablePath;
    // Closes the HID and the serial link; called when the window is closed, before any restart.
    std::function<void()> closeLinks;
};

// The program's only window: the package's file information, the upgrade counter, the Start/Stop
// button and the controls that set up a run, in one of two fixed layouts (English, Chinese).
class CTarvikDlg : public QDialog {
    Q_OBJECT

public:
    CTarvikDlg(DialogSetup setup, SettingsStore& settings, DialogHost& host, QWidget* parent = nullptr);
    ~CTarvikDlg() override;

    // Initialises the dialog and runs it modally. Answers the process's exit code (0 on every
    // path, including a package that does not load and a cancelled password prompt).
    int DoModal();

    // Loads the key file and the package, restores the settings and sets the caption. False when
    // the package could not be loaded: the file error has been shown and the program is ending.
    bool OnInitDialog();

    // The idle or the running look: the Start/Stop button's text, and the controls that a run
    // locks (Repeat, delay, port, rate, language).
    void showRunning(bool running);

    void onClear();
    void onLanguageClicked();
    // A system command; 0x0010 (the low four bits aside) opens the About box.
    void onSysCommand(unsigned command);

    // A control by its template id.
    QWidget* control(int id) const { return controls.value(id); }
    // Set once something has asked the program to end, with the exit code it asked for.
    std::optional<int> programEndCode() const { return endCode; }
    const PackageInfo& packageInfo() const { return package; }
    // The handshake constants of the installation's key file, for the device objects' runs.
    const HandshakeKey& handshakeKey() const { return handshake; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool loadPackageAndKey();
    void onShowWindow();
    // False when the prompt was cancelled and the program is ending.
    bool passwordStep(bool afterLanguageRestart);
    void onClose();
    void endProgram(int code);
    void showMessage(StringId id);

    DialogSetup setup;
    SettingsStore& settings;
    DialogHost& host;
    QHash<int, QWidget*> controls;

    QIcon icon;
    QCheckBox* repeatCheck = nullptr;
    QComboBox* baudCombo = nullptr;
    QGroupBox* chipNameGroup = nullptr;
    QComboBox* comCombo = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* delayLabel = nullptr;
    std::int32_t downCount = 0;
    PackageInfo package;
    HandshakeKey handshake;
    QString comName;
    std::int32_t delaySeconds = 0;
    QPushButton* startStopButton = nullptr;
    QLabel* baudLabel = nullptr;
    QLabel* comLabel = nullptr;
    QLineEdit* chipNameEdit = nullptr;
    QLineEdit* delayEdit = nullptr;

    // Set by the language button: closing the window then starts the program again.
    bool restartPending = false;
    std::optional<int> endCode;
};

}  // namespace tarvik
