#include "dialog/program_setup.h"

#include <cstdio>
#include <string>

#include "base/executable_path.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "package/package.h"
#include "sim/demo_devices.h"
#include "sim/sim_platform.h"

namespace tarvik {

std::optional<ProgramArguments> parseProgramArguments(const std::vector<std::filesystem::path>& arguments) {
    if (arguments.empty()) {
        return ProgramArguments{};
    }
    if (arguments.size() > 1 || arguments[0].empty()) {
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::path file = std::filesystem::absolute(arguments[0], error);
    if (error) {
        return std::nullopt;
    }
    return ProgramArguments{std::move(file)};
}

DialogSetup programDialogSetup(Language language, const ProgramArguments& arguments) {
    DialogSetup setup;
    setup.language = language;
    setup.packageDirectory = files::executableDirectory();
    setup.packageFile = arguments.packageFile;
    setup.executablePath = files::executablePath();
    setup.closeLinks = [] {
        WinHidDevice::Instance().Close();
        UsartDevice::Instance().Close();
    };
    // On real hardware this plugs in nothing. The window's demo line never runs dry, so a Repeat
    // series goes on until Stop, as on a production line.
    setup.packageLoaded = [](const PackageInfo& package, const InstallationKey& key) {
        std::string error;
        if (sim::onSimulatedPlatform() && !plugSimulatedDevices(package, key, &error, SimulatedLine::Replenished)) {
            // Only a developer's mistyped setting gets here; the window comes up without devices.
            std::fprintf(stderr, "tarvik: %s\n", error.c_str());
        }
    };
    return setup;
}

}  // namespace tarvik
