#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/settings_store.h"
#include "ui/tarvik_dlg.h"
#include "ui_test_support.h"

namespace tarvik::test {

inline QString textOf(const QWidget* widget) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* group = qobject_cast<const QGroupBox*>(widget)) return group->title();
    if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->currentText();
    return {};
}

inline void dismiss(QWidget& modal) {
    if (auto* dialog = qobject_cast<QDialog*>(&modal)) {
        dialog->reject();
    } else {
        modal.close();
    }
}

inline void pressKey(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
}

class MainDialogTest : public ::testing::Test {
protected:
    std::filesystem::path directory() const { return std::filesystem::path(installDir.path().toStdU16String()); }

    std::unique_ptr<CTarvikDlg> makeDialog(Language language) {
        DialogSetup setup{language, directory(), executableFile, [this] { host.events.push_back("close links"); },
                          packageLoaded, {}};
        return std::make_unique<CTarvikDlg>(std::move(setup), settings, host);
    }

    // A dialog initialised on a package of `packageSpec` and shown, its show work done.
    std::unique_ptr<CTarvikDlg> openDialog(Language language, const test::PackageSpec& packageSpec = {}) {
        test::writeInstallation(directory(), packageSpec);
        auto dialog = makeDialog(language);
        EXPECT_TRUE(dialog->OnInitDialog());
        dialog->show();
        test::settle();
        return dialog;
    }

    int storedInt(const char* key) const { return settings.readInt(key, -999); }

    QTemporaryDir installDir;
    SettingsStore settings{test::applicationNameForTest()};
    test::RecordingHost host;
    const QString executablePath = QStringLiteral("/opt/firmware tools/升级 工具/tarvik");
    const std::filesystem::path executableFile{executablePath.toStdU16String()};
    // What the dialogs made by makeDialog do once their package has loaded.
    std::function<void(const PackageInfo&, const InstallationKey&)> packageLoaded;
    // What a modal window that comes up does; unless a test expects one, it is noted and closed.
    std::function<void(QWidget&)> onModal = [this](QWidget& modal) {
        unexpectedModals.push_back(modal.metaObject()->className());
        dismiss(modal);
    };
    std::vector<std::string> unexpectedModals;
    test::ModalWatcher watcher{[this](QWidget& modal) { onModal(modal); }};
};

}  // namespace tarvik::test
