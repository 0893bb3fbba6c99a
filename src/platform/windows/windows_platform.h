#pragma once

#include "platform/platform.h"

namespace tarvik {

// HID collections and COM ports through the device setup, HID and file calls of the system, a
// message-only window for device arrivals and removals.
Platform& windowsPlatform();

}  // namespace tarvik
