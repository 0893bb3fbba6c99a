#include "control/simulation.h"

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace tarvik {

bool plugSimulatedDevices(const PackageInfo& package, const InstallationKey& key) {
    if (!onSimulatedPlatform()) {
        return false;
    }
    sim::DemoPreset preset;
    preset.vendorId = package.vendorId;
    preset.productId = package.productId;
    if (package.serialBaudRate != 0) {
        preset.serialAppBaudRate = package.serialBaudRate;
    }
    preset.key = HandshakeKey{key.handshakeMultiplier, key.handshakeAddend};
    sim::simPlatform().world().addDemoDevices(preset);
    return true;
}

}  // namespace tarvik
