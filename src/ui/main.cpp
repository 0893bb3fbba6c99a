#include <cstdio>

#include <QApplication>

#include "app/settings_store.h"
#include "app/tarvik_app.h"
#include "dialog/program_setup.h"
#include "ui/dialog_host.h"
#include "ui/tarvik_dlg.h"
#include "ui/termination_signals.h"

int main(int argc, char* argv[]) {
    // Qt takes its own options (-platform and the like) out of argc and argv here.
    QApplication application(argc, argv);
    // Every window closes, the main dialog's links with it; the dialog's end then waits for the
    // boot-loader switch under way.
    const tarvik::TerminationSignals termination([] { QApplication::closeAllWindows(); });
    if (!termination.ok()) {
        std::fputs("tarvik: cannot set up signal handling\n", stderr);
        return 1;
    }
    const std::optional<tarvik::ProgramArguments> arguments = tarvik::parseProgramArguments(argc, argv);
    if (!arguments) {
        std::fputs("usage: tarvik [PACKAGE]\n", stderr);
        return 2;
    }
    const std::string name = tarvik::executableBaseName();
    tarvik::SystemHost host(QString::fromStdString(name));
    tarvik::CTarvikApp app(name);
    const int code = app.InitInstance([&host, &arguments](tarvik::Language language, tarvik::SettingsStore& settings) {
        tarvik::CTarvikDlg dialog(tarvik::programDialogSetup(language, *arguments), settings, host);
        return dialog.DoModal();
    });
    // As tarvik-flash: 130, interrupted.
    constexpr int kExitInterrupted = 130;
    return termination.caught() != 0 ? kExitInterrupted : code;
}
