#pragma once

#include <memory>

#include <QString>
#include <QStringList>

class QMessageBox;
class QWidget;

namespace tarvik {

// The message box the desktop shows: `text` and, when not empty, `informativeText` beneath it,
// both as plain text, `caption` in its title bar and an OK button. Owned by `owner` when that is
// on screen, else standing alone.
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* owner, const QString& caption, const QString& text,
                                            const QString& informativeText);

// What the dialogs need from the desktop around them: modal message boxes and starting a program.
// Tests put a recorder in its place so nothing blocks and nothing is started.
class DialogHost {
public:
    virtual ~DialogHost() = default;

    // A modal box with `text`, the application's name as caption and an OK button; returns once
    // the user has dismissed it. A non-empty `informativeText` stands beneath `text`.
    virtual void showMessage(QWidget* owner, const QString& text, const QString& informativeText = QString()) = 0;

    // Starts `program` with exactly `arguments`, not waiting for it and through no shell, so a
    // path with spaces or non-ASCII letters names that one file. False when it could not start.
    virtual bool launchDetached(const QString& program, const QStringList& arguments) = 0;
};

// The real desktop.
class SystemHost final : public DialogHost {
public:
    explicit SystemHost(QString applicationName);

    void showMessage(QWidget* owner, const QString& text, const QString& informativeText = QString()) override;
    bool launchDetached(const QString& program, const QStringList& arguments) override;

private:
    QString caption;
};

}  // namespace tarvik
