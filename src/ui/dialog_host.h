#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tarvik {

// What the dialogs need from the desktop around them: modal message boxes and starting a program.
// Tests put a recorder in its place so nothing blocks and nothing is started.
class DialogHost {
public:
    virtual ~DialogHost() = default;

    // A modal box with `text`, the application's name as caption and an OK button; returns once
    // the user has dismissed it.
    virtual void showMessage(QWidget* owner, const QString& text) = 0;

    // Starts `program` with exactly `arguments`, not waiting for it and through no shell, so a
    // path with spaces or non-ASCII letters names that one file. False when it could not start.
    virtual bool launchDetached(const QString& program, const QStringList& arguments) = 0;
};

// The real desktop.
class SystemHost final : public DialogHost {
public:
    explicit SystemHost(QString applicationName);

    void showMessage(QWidget* owner, const QString& text) override;
    bool launchDetached(const QString& program, const QStringList& arguments) override;

private:
    QString caption;
};

}  // namespace tarvik
