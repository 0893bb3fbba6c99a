#pragma once

#include "platform/platform.h"

namespace tarvik {

// The platform the process runs on, chosen once: the system's own (Linux or Windows, as built), or
// the simulated devices when TARVIK_PLATFORM=sim.
Platform& currentPlatform();

}  // namespace tarvik
