#pragma once

#include <cstdint>
#include <vector>

#include "package/package.h"

namespace tarvik::pack {

// Texts longer than this many UTF-16 code units do not fit the package's length byte.
inline constexpr std::size_t kMaxTextUnits = 127;

// The deciphered package bytes for `info`, laid out as the reader expects. The caller keeps every
// text within kMaxTextUnits and linkMode 0 or 1; the password is written only when hasPassword
// is not 0.
std::vector<std::uint8_t> serializePackage(const PackageInfo& info);

}  // namespace tarvik::pack
