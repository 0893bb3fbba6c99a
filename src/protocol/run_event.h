#pragma once

#include <cstdint>
#include <functional>

namespace tarvik {

// How a run reports to its owner: kind 1 is progress (value = percent), kind 0 the result.
// Called on the run's own threads; the callable must not block.
using RunEvent = std::function<void(std::uint32_t kind, std::uint32_t value, std::int32_t extra)>;

// The handshake answer rule's two constants, a setting of the installation.
struct HandshakeKey {
    std::uint16_t multiplier = 0;
    std::uint16_t addend = 0;
};

// Draws a handshake challenge in 0..32767.
using ChallengeSource = std::function<std::uint16_t()>;

}  // namespace tarvik
