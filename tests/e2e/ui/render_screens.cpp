// Renders the dialogs to PNG files for the documentation: the main dialog in both languages on
// a HID package and on a serial package with a chip name, idle and in the middle of an upgrade of
// a simulated device, the failure message with its reason, the password prompt and the About box. scripts/screenshots.sh makes the
// packages and runs this under Xvfb.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "app/settings_store.h"
#include "dialog/dialog_template.h"
#include "printing_host.h"
#include "sim/sim_platform.h"
#include "ui/about_dlg.h"
#include "ui/dialog_host.h"
#include "ui/password_dlg.h"
#include "ui/tarvik_dlg.h"

namespace {

using tarvik::control_id::kProgress;
using tarvik::control_id::kStartStop;
using tarvik::test::PrintingHost;

void settle() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Runs the event loop until `done` holds; false when it did not within the time a working
// upgrade of the simulated devices needs many times over.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || std::chrono::steady_clock::now() > deadline) {
            loop.quit();
        }
    });
    poll.start(std::chrono::milliseconds(5));
    loop.exec();
    return done();
}

bool grab(QWidget& window, const QString& file) {
    if (!window.grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

bool save(QWidget& window, const QString& file) {
    window.show();
    settle();
    const bool saved = grab(window, file);
    window.hide();
    return saved;
}

tarvik::sim::World& world() { return tarvik::sim::simPlatform().world(); }

// The dialog on `directory`'s package with a simulated device plugged in, photographed once Start
// has carried its run past half of the image. The devices hold the run there (a HID boot loader
// that never answers the second segment, a serial line at 9600 bit/s) until it is stopped.
bool saveRunning(const std::filesystem::path& directory, tarvik::Language language, bool serial,
                 tarvik::SettingsStore& settings, PrintingHost& host, const QString& file) {
    tarvik::CTarvikDlg dialog({language, directory, {}, {}, {}, {}}, settings, host);
    if (!dialog.OnInitDialog()) {
        return false;
    }
    dialog.show();
    settle();
    std::string port;
    tarvik::sim::SimDeviceId device = 0;
    if (serial) {
        tarvik::sim::SerialDeviceConfig config;
        config.appBaudRate = dialog.logic().packageInfo().serialBaudRate;
        config.key = dialog.logic().handshakeKey();
        port = world().addSerialPort(config, {.paced = true});
        if (!waitUntil([&] { return dialog.logic().selectedPort().has_value(); })) {
            std::fprintf(stderr, "the simulated port was not listed\n");
            return false;
        }
    } else {
        tarvik::sim::HidBootloaderConfig config;
        config.key = dialog.logic().handshakeKey();
        config.faults.silentFrames = {3};
        device = world().plugHidBootloader(config);
    }
    auto* bar = static_cast<QProgressBar*>(dialog.control(kProgress));
    auto* startStop = static_cast<QPushButton*>(dialog.control(kStartStop));
    startStop->click();
    const bool midway = waitUntil([&] { return bar->value() >= 50; }) && dialog.logic().running();
    if (!midway) {
        std::fprintf(stderr, "the run did not get half way\n");
    }
    const bool saved = midway && grab(dialog, file);
    if (dialog.logic().running()) {
        startStop->click();
    }
    if (serial) {
        world().removeSerialPort(port);
    } else {
        world().unplugHid(device);
    }
    return saved;
}

// Shows each message as the program does and photographs it instead of waiting for the user.
class PhotographingHost final : public tarvik::DialogHost {
public:
    explicit PhotographingHost(QString fileIn) : file(std::move(fileIn)) {}

    void showMessage(QWidget* owner, const QString& text, const QString& informativeText = QString()) override {
        const auto box = tarvik::makeMessageBox(owner, QStringLiteral("tarvik"), text, informativeText);
        box->show();
        settle();
        saved = grab(*box, file);
        box->close();
    }
    bool launchDetached(const QString&, const QStringList&) override { return false; }

    const QString file;
    bool saved = false;
};

// A HID upgrade whose boot loader refuses the second segment, photographed when its failure is
// shown.
bool saveFailure(const std::filesystem::path& directory, tarvik::Language language, tarvik::SettingsStore& settings,
                 const QString& file) {
    PhotographingHost host(file);
    tarvik::CTarvikDlg dialog({language, directory, {}, {}, {}, {}}, settings, host);
    if (!dialog.OnInitDialog()) {
        return false;
    }
    dialog.show();
    settle();
    tarvik::sim::HidBootloaderConfig config;
    config.key = dialog.logic().handshakeKey();
    config.faults.refusedSegments = {2};
    const auto device = world().plugHidBootloader(config);
    static_cast<QPushButton*>(dialog.control(kStartStop))->click();
    if (!waitUntil([&] { return !dialog.logic().running(); })) {
        std::fprintf(stderr, "the failing run did not end\n");
    }
    world().unplugHid(device);
    return host.saved;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The running shots upgrade simulated devices; chosen before anything touches the platform.
    setenv("TARVIK_PLATFORM", "sim", 1);
    QApplication application(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR HID_PACKAGE_DIR SERIAL_PACKAGE_DIR\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    const std::filesystem::path hidDirectory(argv[2]);
    const std::filesystem::path serialDirectory(argv[3]);
    QDir().mkpath(output);
    const auto path = [&](const char* file) { return output + QLatin1Char('/') + QString::fromUtf8(file); };

    PrintingHost host;
    tarvik::SettingsStore settings("tarvik-screens");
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
        tarvik::CTarvikDlg dialog({shot.language, shot.directory, {}, {}, {}, {}}, settings, host);
        if (!dialog.OnInitDialog() || !save(dialog, path(shot.file))) {
            return 1;
        }
    }

    // A line that has done a dozen devices already, its serial transfers at 9600 bit/s.
    tarvik::SettingsStore running("tarvik-screens-running");
    running.writeInt(tarvik::settings_key::kDownCount, 12);
    running.writeInt(tarvik::settings_key::kBaud, 3);
    const struct {
        const char* file;
        const std::filesystem::path& directory;
        tarvik::Language language;
        bool serial;
    } runs[] = {
        {"running-hid-zh.png", hidDirectory, tarvik::Language::Chinese, false},
        {"running-hid-en.png", hidDirectory, tarvik::Language::English, false},
        {"running-serial-zh.png", serialDirectory, tarvik::Language::Chinese, true},
        {"running-serial-en.png", serialDirectory, tarvik::Language::English, true},
    };
    for (const auto& run : runs) {
        if (!saveRunning(run.directory, run.language, run.serial, running, host, path(run.file))) {
            return 1;
        }
    }

    if (!saveFailure(hidDirectory, tarvik::Language::English, running, path("failed-en.png")) ||
        !saveFailure(hidDirectory, tarvik::Language::Chinese, running, path("failed-zh.png"))) {
        return 1;
    }

    tarvik::PasswordDlg prompt(nullptr, [](const std::string&) { return false; });
    tarvik::CAboutDlg about(nullptr, tarvik::programIcon());
    if (!save(prompt, path("password.png")) || !save(about, path("about.png"))) {
        return 1;
    }
    return host.failed ? 1 : 0;
}
