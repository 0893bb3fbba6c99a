#include "ui/dialog_host.h"

#include <QLabel>
#include <QMessageBox>
#include <QProcess>

namespace tarvik {

std::unique_ptr<QMessageBox> makeMessageBox(QWidget* owner, const QString& caption, const QString& text,
                                            const QString& informativeText) {
    // A box owned by a window that is not on screen yet (the dialog during its initialisation)
    // would be placed against nothing; it stands alone then.
    QWidget* parent = owner != nullptr && owner->isVisible() ? owner : nullptr;
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(informativeText);
    // Plain text too: the text beneath may quote a port's or a device's name.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    return box;
}

SystemHost::SystemHost(QString applicationName) : caption(std::move(applicationName)) {}

void SystemHost::showMessage(QWidget* owner, const QString& text, const QString& informativeText) {
    makeMessageBox(owner, caption, text, informativeText)->exec();
}

bool SystemHost::launchDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

}  // namespace tarvik
