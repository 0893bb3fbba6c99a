// Renders the dialogs to PNG files for the documentation: the main dialog in both languages on
// a HID package and on a serial package with a chip name, the password prompt and the About box.
// scripts/screenshots.sh makes the packages and runs this under Xvfb.
#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include "app/settings_store.h"
#include "ui/about_dlg.h"
#include "ui/dialog_host.h"
#include "ui/password_dlg.h"
#include "ui/tarvik_dlg.h"

namespace {

// Nothing may wait for a user here: a message is printed and the rendering fails.
class PrintingHost final : public tarvik::DialogHost {
public:
    void showMessage(QWidget*, const QString& text) override {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        failed = true;
    }
    bool launchDetached(const QString&, const QStringList&) override { return false; }

    bool failed = false;
};

void settle() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

bool save(QWidget& window, const QString& file) {
    window.show();
    settle();
    if (!window.grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    window.hide();
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR HID_PACKAGE_DIR SERIAL_PACKAGE_DIR\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    const std::filesystem::path hidDirectory(argv[2]);
    const std::filesystem::path serialDirectory(argv[3]);
    QDir().mkpath(output);

    PrintingHost host;
    tarvik::SettingsStore settings(QStringLiteral("tarvik-screens"));
    const struct {
        const char* file;
        const std::filesystem::path& directory;
        tarvik::Language language;
    } shots[] = {
        {"main-hid-zh.png", hidDirectory, tarvik::Language::Chinese},
        {"main-hid-en.png", hidDirectory, tarvik::Language::English},
        {"main-serial-zh.png", serialDirectory, tarvik::Language::Chinese},
        {"main-serial-en.png", serialDirectory, tarvik::Language::English},
    };
    for (const auto& shot : shots) {
        tarvik::CTarvikDlg dialog({shot.language, shot.directory, QString(), {}, {}}, settings, host);
        if (!dialog.OnInitDialog() || !save(dialog, output + QLatin1Char('/') + QString::fromUtf8(shot.file))) {
            return 1;
        }
    }

    tarvik::PasswordDlg prompt(nullptr, QStringLiteral("unused"), host);
    tarvik::CAboutDlg about(nullptr, tarvik::programIcon());
    if (!save(prompt, output + QStringLiteral("/password.png")) || !save(about, output + QStringLiteral("/about.png"))) {
        return 1;
    }
    return host.failed ? 1 : 0;
}
