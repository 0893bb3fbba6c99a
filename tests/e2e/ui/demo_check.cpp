// Not a test: the non-interactive demo (scripts/demo.sh --check). Runs the program's own window,
// set up as the program sets it up, offscreen on the simulated devices beside a demo package,
// presses Start (with Repeat on when more than one upgrade is asked for) and ends with 0 once the
// counter has gone up that often, with 1 when a run failed or nothing happened in time.
//
// With --hold-when-shown it serves the counter's kill test instead: it prints "shown N" the
// instant the counter field shows a new value and, at the last upgrade asked for, stops right
// there, inside that change, until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/settings_store.h"
#include "printing_host.h"
#include "dialog/dialog_template.h"
#include "dialog/program_setup.h"
#include "ui/tarvik_dlg.h"

namespace {

using tarvik::test::PrintingHost;

int counterOf(const tarvik::CTarvikDlg& dialog) {
    return static_cast<QLineEdit*>(dialog.control(tarvik::control_id::kCounter))->text().toInt();
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before anything touches the platform, which is chosen once per process.
    setenv("TARVIK_PLATFORM", "sim", 1);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication application(argc, argv);
    const bool holdWhenShown = argc > 1 && std::string(argv[argc - 1]) == "--hold-when-shown";
    const int positional = holdWhenShown ? argc - 1 : argc;
    const int upgrades = positional == 3 ? std::atoi(argv[2]) : 1;
    if ((positional != 2 && positional != 3) || upgrades < 1) {
        std::fprintf(stderr, "usage: %s PACKAGE_DIR [UPGRADES] [--hold-when-shown]\n", argv[0]);
        return 2;
    }

    PrintingHost host;
    tarvik::SettingsStore settings("tarvik-demo-check");
    // Counted from a clean slate, and serial runs follow each other without a wait.
    settings.writeInt(tarvik::settings_key::kDownCount, 0);
    settings.writeInt(tarvik::settings_key::kRepeat, upgrades > 1 ? 1 : 0);
    settings.writeInt(tarvik::settings_key::kDelaySeconds, 0);
    settings.writeText(tarvik::settings_key::kComName, "");

    tarvik::DialogSetup setup = tarvik::programDialogSetup(tarvik::Language::English, {});
    setup.packageDirectory = argv[1];
    tarvik::CTarvikDlg dialog(std::move(setup), settings, host);
    if (!dialog.OnInitDialog()) {
        return 1;
    }
    dialog.show();
    if (holdWhenShown) {
        auto* counter = static_cast<QLineEdit*>(dialog.control(tarvik::control_id::kCounter));
        QObject::connect(counter, &QLineEdit::textChanged, [upgrades](const QString& shown) {
            std::printf("shown %s\n", qPrintable(shown));
            std::fflush(stdout);
            if (shown.toInt() >= upgrades) {
                // Nothing after the change may run; a test that dies first leaves no orphan.
                alarm(60);
                for (;;) {
                    pause();
                }
            }
        });
    }
    static_cast<QPushButton*>(dialog.control(tarvik::control_id::kStartStop))->click();

    // Only a demo that has stopped working takes this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (counterOf(dialog) >= upgrades || host.failed || std::chrono::steady_clock::now() > deadline) {
            loop.quit();
        }
    });
    poll.start(std::chrono::milliseconds(10));
    loop.exec();

    const int counted = counterOf(dialog);
    const int stored = settings.readInt(tarvik::settings_key::kDownCount, -1);
    if (dialog.logic().running()) {
        static_cast<QPushButton*>(dialog.control(tarvik::control_id::kStartStop))->click();
    }
    std::printf("%s: %d upgrade(s) counted, %d stored\n", qPrintable(dialog.windowTitle()), counted, stored);
    return counted >= upgrades && stored == counted && !host.failed ? 0 : 1;
}
