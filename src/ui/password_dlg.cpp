#include "ui/password_dlg.h"

#include <QIcon>
#include <QLineEdit>
#include <QPushButton>

#include "ui/dialog_builder.h"
#include "ui/dialog_host.h"

namespace tarvik {

PasswordDlg::PasswordDlg(QWidget* owner, QString expected, DialogHost& dialogHost)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      host(dialogHost),
      expectedPassword(std::move(expected)) {
    setWindowTitle(QStringLiteral("Password"));
    // One layout serves both languages.
    controls = createControls(*this, passwordDialogTemplate(), Language::Chinese, QIcon());
    passwordEdit = static_cast<QLineEdit*>(controls.value(control_id::kPasswordEdit));
    connect(static_cast<QPushButton*>(controls.value(control_id::kOk)), &QPushButton::clicked, this,
            &PasswordDlg::onOk);
    connect(static_cast<QPushButton*>(controls.value(control_id::kCancel)), &QPushButton::clicked, this,
            &QDialog::reject);
    // The entry is last in tab order, but it is what the user came to type into.
    passwordEdit->setFocus();
}

void PasswordDlg::onOk() {
    if (passwordEdit->text() == expectedPassword) {
        accept();
        return;
    }
    host.showMessage(this, QStringLiteral("error"));
}

}  // namespace tarvik
