#include "ui/password_dlg.h"

#include <QIcon>
#include <QLineEdit>
#include <QPushButton>

#include "ui/dialog_builder.h"

namespace tarvik {

PasswordDlg::PasswordDlg(QWidget* owner, std::function<bool(const std::string& entry)> check)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      checkEntry(std::move(check)) {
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
    if (checkEntry(passwordEdit->text().toStdString())) {
        accept();
    }
}

}  // namespace tarvik
