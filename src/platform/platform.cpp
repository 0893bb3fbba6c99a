#include "platform/platform.h"

#include <cstdlib>
#include <string_view>

#include "platform/linux/linux_platform.h"
#include "platform/sim/sim_platform.h"

namespace tarvik {

bool onSimulatedPlatform() {
    static const bool simulated = [] {
        const char* name = std::getenv("TARVIK_PLATFORM");
        return name != nullptr && std::string_view(name) == "sim";
    }();
    return simulated;
}

Platform& currentPlatform() {
    static Platform& chosen = onSimulatedPlatform() ? static_cast<Platform&>(sim::simPlatform()) : linuxPlatform();
    return chosen;
}

}  // namespace tarvik
