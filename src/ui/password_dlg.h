#pragma once

#include <QDialog>
#include <QHash>
#include <QString>

class QLineEdit;

namespace tarvik {

class DialogHost;

// Asks for the package's password. Accepted only on an entry equal to the expected text code unit
// for code unit; a wrong entry shows "error" and stays for another try. Cancel, Esc and the close
// box reject the dialog.
class PasswordDlg : public QDialog {
    Q_OBJECT

public:
    PasswordDlg(QWidget* owner, QString expectedPassword, DialogHost& host);

    QWidget* control(int id) const { return controls.value(id); }

private:
    void onOk();

    DialogHost& host;
    QString expectedPassword;
    QHash<int, QWidget*> controls;
    QLineEdit* passwordEdit = nullptr;
};

}  // namespace tarvik
