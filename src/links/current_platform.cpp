#include "links/current_platform.h"

#include "sim/sim_platform.h"
#ifdef _WIN32
#include "platform/windows/windows_platform.h"
#else
#include "platform/linux/linux_platform.h"
#endif

namespace tarvik {

Platform& currentPlatform() {
#ifdef _WIN32
    Platform& (*const native)() = windowsPlatform;
#else
    Platform& (*const native)() = linuxPlatform;
#endif
    static Platform& chosen = sim::onSimulatedPlatform() ? static_cast<Platform&>(sim::simPlatform()) : native();
    return chosen;
}

}  // namespace tarvik
