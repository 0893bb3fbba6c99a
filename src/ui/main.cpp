#include <QApplication>

#include "app/settings_store.h"
#include "app/tarvik_app.h"
#include "control/simulation.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "package/package.h"
#include "ui/dialog_host.h"
#include "ui/tarvik_dlg.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const QString name = tarvik::executableBaseName();
    tarvik::SystemHost host(name);
    tarvik::CTarvikApp app(name);
    return app.InitInstance([&host](tarvik::Language language, tarvik::SettingsStore& settings) {
        tarvik::DialogSetup setup{language, tarvik::executableDirectory(), QCoreApplication::applicationFilePath(),
                                  [] {
                                      tarvik::WinHidDevice::Instance().Close();
                                      tarvik::UsartDevice::Instance().Close();
                                  },
                                  // On the simulated platform (TARVIK_PLATFORM=sim) the demo
                                  // devices are plugged in; on real hardware this does nothing.
                                  [](const tarvik::PackageInfo& package, const tarvik::InstallationKey& key) {
                                      tarvik::plugSimulatedDevices(package, key);
                                  }};
        tarvik::CTarvikDlg dialog(std::move(setup), settings, host);
        return dialog.DoModal();
    });
}
