#pragma once

#include "package/key_file.h"
#include "package/package.h"

namespace tarvik {

// On the simulated platform, plugs in the devices a newcomer needs to see an upgrade without
// hardware: the package's HID device in application mode and a serial port whose device runs its
// application at the package's speed, both answering with the installation's handshake. Does
// nothing (and answers false) on real hardware.
bool plugSimulatedDevices(const PackageInfo& package, const InstallationKey& key);

}  // namespace tarvik
