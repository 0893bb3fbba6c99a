#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QTimer>

#include "app/settings_store.h"
#include "dialog/dialog_logic.h"
#include "dialog/dialog_view.h"

class QLineEdit;

namespace tarvik {

class DialogHost;
class PasswordDlg;

// The program's icon in every size it is drawn in.
QIcon programIcon();

// The program's only window, drawn with Qt: the main dialog's controls made from its template in
// the setup's language, driving the dialog logic and doing what it asks.
class CTarvikDlg : public QDialog, public DialogView {
    Q_OBJECT

public:
    CTarvikDlg(DialogSetup setup, SettingsStore& settings, DialogHost& host, QWidget* parent = nullptr);
    ~CTarvikDlg() override;

    // Initialises the dialog and runs it modally. Answers the process's exit code (0 on every
    // path, including a package that does not load and a cancelled password prompt).
    int DoModal();

    // The logic's initialisation (DialogLogic::onInitDialog), with the window's icon set.
    bool OnInitDialog();

    DialogLogic& logic() { return dialogLogic; }
    const DialogLogic& logic() const { return dialogLogic; }
    // A control by its template id.
    QWidget* control(int id) const { return controls.value(id); }
    // Window timer 1, for those who watch it.
    const QTimer& repeatTimer() const { return timer1; }

    // DialogView.
    void showControl(int id, bool shown) override;
    void enableControl(int id, bool enabled) override;
    void setControlText(int id, const std::string& text) override;
    std::string controlText(int id) const override;
    void setCaption(const std::string& text) override;
    std::string caption() const override;
    void setChecked(int id, bool checked) override;
    bool checked(int id) const override;
    void clearList(int id) override;
    void addListItem(int id, const std::string& text) override;
    int insertListItemSorted(int id, const std::string& text) override;
    int findListItemPrefix(int id, const std::string& prefix, int start) const override;
    void selectListItem(int id, int index) override;
    int selectedListItem(int id) const override;
    std::string selectedListText(int id) const override;
    int listCount(int id) const override;
    void setProgress(int id, int percent) override;
    void showMessageBox(const std::string& text, const std::string& informativeText = {}) override;
    PromptAnswer runPasswordPrompt(const std::function<bool(const std::string& entry)>& check) override;
    void showAbout() override;
    void startTimer(std::chrono::milliseconds interval) override;
    void stopTimer() override;
    void post(std::function<void()> task) override;
    void closeWindow() override;
    void endDialog(int exitCode) override;
    bool startProgram(const std::filesystem::path& executable,
                      const std::vector<std::filesystem::path>& arguments) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DialogHost& host;
    QIcon icon;
    QHash<int, QWidget*> controls;
    QLineEdit* delayEdit = nullptr;
    // The password prompt while it is open: it owns the message boxes shown meanwhile.
    PasswordDlg* openPrompt = nullptr;
    QTimer timer1;
    // Declared last, so destroyed first: its run control stops before the timer goes.
    DialogLogic dialogLogic;
};

}  // namespace tarvik
