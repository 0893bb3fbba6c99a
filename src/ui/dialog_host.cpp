#include "ui/dialog_host.h"

#include <QMessageBox>
#include <QProcess>

namespace tarvik {

SystemHost::SystemHost(QString applicationName) : caption(std::move(applicationName)) {}

void SystemHost::showMessage(QWidget* owner, const QString& text) {
    // A box owned by a window that is not on screen yet (the dialog during its initialisation)
    // would be placed against nothing; it stands alone then.
    QWidget* parent = owner != nullptr && owner->isVisible() ? owner : nullptr;
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool SystemHost::launchDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

}  // namespace tarvik
