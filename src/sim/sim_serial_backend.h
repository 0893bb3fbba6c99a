#pragma once

#include <memory>

#include "platform/serial_backend.h"

namespace tarvik::sim {

class WorldCore;

// The serial ports of the simulated world, each with its device behind it.
std::unique_ptr<SerialBackend> makeSimSerialBackend(std::shared_ptr<WorldCore> core);

}  // namespace tarvik::sim
