#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit_frames.h"
#include "report.h"

namespace tarvik::conform {

struct SerialTarget {
    std::string port;
    std::uint16_t multiplier = 0, addend = 0;
    std::uint32_t appRate = 0;
    // The package's first segment: where the cases write and what the upgrade case writes.
    std::uint32_t address = 0;
    Bytes image;  // the package's image, segments with their headers
    std::vector<std::uint32_t> speeds;
};

// Runs the serial cases; the exit status (0, 1, or 3 when no device answers at all).
int runSerialKit(const SerialTarget& target, Report& report);

}  // namespace tarvik::conform
