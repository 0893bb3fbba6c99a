#include "ui/program_setup.h"

#include <cstdio>
#include <string>

#include <QCoreApplication>

#include "control/simulation.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "package/package.h"
#include "platform/platform.h"

namespace tarvik {

DialogSetup programDialogSetup(Language language) {
    DialogSetup setup;
    setup.language = language;
    setup.packageDirectory = executableDirectory();
    setup.executablePath = QCoreApplication::applicationFilePath();
    setup.closeLinks = [] {
        WinHidDevice::Instance().Close();
        UsartDevice::Instance().Close();
    };
    // On real hardware this plugs in nothing. The window's demo line never runs dry, so a Repeat
    // series goes on until Stop, as on a production line.
    setup.packageLoaded = [](const PackageInfo& package, const InstallationKey& key) {
        std::string error;
        if (onSimulatedPlatform() && !plugSimulatedDevices(package, key, &error, SimulatedLine::Replenished)) {
            // Only a developer's mistyped setting gets here; the window comes up without devices.
            std::fprintf(stderr, "tarvik: %s\n", error.c_str());
        }
    };
    return setup;
}

}  // namespace tarvik
