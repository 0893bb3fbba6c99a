#include <QApplication>

#include "app/settings_store.h"
#include "app/tarvik_app.h"
#include "ui/dialog_host.h"
#include "ui/program_setup.h"
#include "ui/tarvik_dlg.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const QString name = tarvik::executableBaseName();
    tarvik::SystemHost host(name);
    tarvik::CTarvikApp app(name);
    return app.InitInstance([&host](tarvik::Language language, tarvik::SettingsStore& settings) {
        tarvik::CTarvikDlg dialog(tarvik::programDialogSetup(language), settings, host);
        return dialog.DoModal();
    });
}
