#pragma once

#include <functional>
#include <string>

#include <QDialog>
#include <QHash>

class QLineEdit;

namespace tarvik {

// Asks for the package's password. OK hands the entry (UTF-8) to `check`: the prompt is accepted
// when it answers true and stays for another try otherwise. Cancel, Esc and the close box reject
// the dialog.
class PasswordDlg : public QDialog {
    Q_OBJECT

public:
    PasswordDlg(QWidget* owner, std::function<bool(const std::string& entry)> check);

    QWidget* control(int id) const { return controls.value(id); }

private:
    void onOk();

    std::function<bool(const std::string&)> checkEntry;
    QHash<int, QWidget*> controls;
    QLineEdit* passwordEdit = nullptr;
};

}  // namespace tarvik
