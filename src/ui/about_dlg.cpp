/*
 * Builds the About box from the shared dialog template, always in Chinese and with the given icon;
 * its OK button closes it through accept.
 */
#include "ui/about_dlg.h"

#include <QPushButton>

#include "ui/dialog_builder.h"

namespace tarvik {

CAboutDlg::CAboutDlg(QWidget* owner, const QIcon& icon)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("关于 Tarvik"));
    const auto controls = createControls(*this, aboutDialogTemplate(), Language::Chinese, icon);
    connect(static_cast<QPushButton*>(controls.value(control_id::kOk)), &QPushButton::clicked, this,
            &QDialog::accept);
}

}  // namespace tarvik
