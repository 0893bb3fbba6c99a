#include "platform/platform.h"

#include <cstdlib>
#include <string_view>

#include "platform/sim/sim_platform.h"
#ifdef _WIN32
#include "platform/windows/windows_platform.h"
#else
#include "platform/linux/linux_platform.h"
#endif

namespace tarvik {

bool onSimulatedPlatform() {
    static const bool simulated = [] {
        const char* name = std::getenv("TARVIK_PLATFORM");
        return name != nullptr && std::string_view(name) == "sim";
    }();
    return simulated;
}

Platform& currentPlatform() {
#ifdef _WIN32
    Platform& (*const native)() = windowsPlatform;
#else
    Platform& (*const native)() = linuxPlatform;
#endif
    static Platform& chosen = onSimulatedPlatform() ? static_cast<Platform&>(sim::simPlatform()) : native();
    return chosen;
}

}  // namespace tarvik
