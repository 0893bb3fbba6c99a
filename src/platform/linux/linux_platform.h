#pragma once

#include "platform/platform.h"

namespace tarvik {

// hidraw and tty devices through libudev, termios2 line settings, a udev monitor for hotplug.
Platform& linuxPlatform();

}  // namespace tarvik
