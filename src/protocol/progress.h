#pragma once

#include <cstdint>

namespace tarvik {

// The progress value of a run: sent × 100 ÷ total, of which the event carries the low 8 bits.
// Computed in 64 bits so large images do not wrap; a total of 0 (a package that declares no
// size) reads as 100 once data has gone out.
inline std::uint32_t progressPercent(std::uint32_t sent, std::uint32_t total) {
    if (total == 0) {
        return 100;
    }
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(sent) * 100 / total) & 0xFF);
}

}  // namespace tarvik
