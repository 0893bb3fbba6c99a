#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarvik::flash {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits: how the upgrade log names
// the exact package file that was written.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace tarvik::flash
