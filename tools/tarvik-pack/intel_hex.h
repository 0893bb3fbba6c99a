#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "image.h"

namespace tarvik::pack {

// Turns Intel HEX text into segments of contiguous data, in address order. Data records are
// placed by the extended segment (02) and extended linear (04) address records; start address
// records (03, 05) carry nothing for the image. Errors name the line of the faulty record and
// are prefixed with `name`.
[[nodiscard]] bool parseIntelHex(std::string_view text, const std::string& name, std::vector<Segment>& out,
                                 std::string& error);

}  // namespace tarvik::pack
