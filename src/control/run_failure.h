#pragma once

#include <cstdint>
#include <string>

namespace tarvik {

// Why a run ended with the failure `value` of its link (HID: 1 to 7; serial: 2 and 3), in a few English
// words for logs and the command line. Values the runs never report are named as such.
std::string failureReason(bool hidLink, std::uint32_t value);

}  // namespace tarvik
