#pragma once

#include <memory>

#include "platform/device_monitor.h"

namespace tarvik::sim {

class WorldCore;

// Reports the simulated world's arrivals and removals on a thread of its own, as the system's
// device monitors do.
std::unique_ptr<DeviceMonitor> makeSimDeviceMonitor(std::shared_ptr<WorldCore> core);

}  // namespace tarvik::sim
