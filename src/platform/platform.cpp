#include "platform/platform.h"

#include <cstdlib>
#include <string_view>

#include "platform/linux/linux_platform.h"
#include "platform/sim/sim_platform.h"

namespace tarvik {

Platform& currentPlatform() {
    static Platform& chosen = []() -> Platform& {
        const char* name = std::getenv("TARVIK_PLATFORM");
        if (name != nullptr && std::string_view(name) == "sim") {
            return sim::simPlatform();
        }
        return linuxPlatform();
    }();
    return chosen;
}

}  // namespace tarvik
