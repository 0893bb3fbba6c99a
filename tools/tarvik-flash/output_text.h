#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::flash {

// The lines --json prints, without the newline.
std::string progressJson(std::uint32_t percent);
// The tool has begun waiting for a device: a script can plug one in now.
std::string waitingJson();
std::string successJson();
std::string failureJson(std::uint32_t value, std::string_view reason);

}  // namespace tarvik::flash
