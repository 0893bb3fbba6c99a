#pragma once

#include <memory>

#include "platform/hid_backend.h"

namespace tarvik::sim {

class WorldCore;

// The HID interfaces of the simulated world's devices, as hidraw or the HID class shows real ones.
std::unique_ptr<HidBackend> makeSimHidBackend(std::shared_ptr<WorldCore> core);

}  // namespace tarvik::sim
