#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QString>
#include <QTimer>

#include "app/settings_store.h"
#include "dialog/strings.h"
#include "control/run_control.h"
#include "package/key_file.h"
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
    // The executable's directory in the program: where the package is looked for when none is
    // given, and the key file when none lies beside the given package.
    std::filesystem::path packageDirectory;
    // The program that the language switch starts again: the running executable.
    QString executablePath;
    // Closes the HID and the serial link; called when the window is closed, before any restart.
    std::function<void()> closeLinks;
    // Called once the package and the key file have loaded, before the window is laid out and
    // the device objects are hooked up: the program plugs in the demo devices here.
    std::function<void(const PackageInfo& package, const InstallationKey& key)> packageLoaded;
    // The package named on the command line, as an absolute path; the language restart passes it
    // on.
    std::optional<std::filesystem::path> packageFile;
};

// The program's only window: the package's file information, the upgrade counter, the Start/Stop
// button and the controls that set up a run, in one of two fixed layouts (English, Chinese). It
// presents the run control, which does the upgrading.
class CTarvikDlg : public QDialog, public RunControlView {
    Q_OBJECT

public:
    CTarvikDlg(DialogSetup setup, SettingsStore& settings, DialogHost& host, QWidget* parent = nullptr);
    ~CTarvikDlg() override;

    // Initialises the dialog and runs it modally. Answers the process's exit code (0 on every
    // path, including a package that does not load and a cancelled password prompt).
    int DoModal();

    // Loads the key file and the package, restores the settings, sets the caption, lays the
    // window out for the package's link mode and hooks up the device objects; the dialog is then
    // idle. False when the package could not be loaded: the file error has been shown and the
    // program is ending.
    bool OnInitDialog();

    // RunControlView: what the run control shows and asks, all on the user-interface thread
    // except `post`, which any thread may call.
    void post(std::function<void()> task) override;
    // The idle or the running look: the Start/Stop button's text, and the controls that a run
    // locks (Repeat, delay, port, rate, language).
    void showRunning(bool running) override;
    void showProgress(std::uint32_t percent) override;
    void showResult(bool success, std::uint32_t value) override;
    void showMessage(RunMessage message) override;
    void showOpenFailure(const OpenFailure& failure) override;
    bool repeatOn() const override;
    std::optional<std::string> selectedPort() const override;
    int baudSelection() const override;
    std::int32_t delaySeconds() const override;
    void startRepeatTimer(std::chrono::milliseconds interval) override;
    void stopRepeatTimer() override;
    void refreshPorts() override;

    void onStartStop();
    // Window timer 1, the serial Repeat delay, has run out.
    void onTimer();
    void onComSelChange();
    void onBaudSelChange();
    void onRepeatClicked();
    void onDelayKillFocus();
    // Rebuilds the port list from the ports present, keeping the selected entry when it is still
    // listed; a run whose port is gone is stopped.
    void refreshComList();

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
    // Absent until the dialog has been initialised on a package.
    const RunControl* runControl() const { return upgradeControl.get(); }
    bool running() const { return upgradeControl != nullptr && upgradeControl->running(); }
    // Window timer 1, for those who watch it.
    const QTimer& repeatTimer() const { return timer1; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool loadPackageAndKey();
    void layOutForLinkMode();
    void onShowWindow();
    // False when the prompt was cancelled and the program is ending.
    bool passwordStep(bool afterLanguageRestart);
    void onClose();
    void endProgram(int code);
    void showMessage(StringId id);
    void showCounter();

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
    // `delaySeconds`, the Repeat delay ("AUTOTIME"); the name is taken by the view's accessor.
    std::int32_t repeatDelaySeconds = 0;
    QPushButton* startStopButton = nullptr;
    QLabel* baudLabel = nullptr;
    QLabel* comLabel = nullptr;
    QLineEdit* chipNameEdit = nullptr;
    QLineEdit* delayEdit = nullptr;

    // Set by the language button: closing the window then starts the program again.
    bool restartPending = false;
    // Set once the window is closing: the delay edit losing its focus then is no entry to check.
    bool closing = false;
    std::optional<int> endCode;
    QTimer timer1;
    std::unique_ptr<RunControl> upgradeControl;
};

}  // namespace tarvik
