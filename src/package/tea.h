#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarvik {

// The package cipher: TEA with 2 cycles over whole 8-byte blocks, and a byte mask on the tail.
class tea {
public:
    using Key = std::array<std::uint32_t, 4>;
    using TailMask = std::array<std::uint8_t, 7>;

    static void decryptBlock(std::span<std::uint8_t, 8> block, const Key& key);
    static void encryptBlock(std::span<std::uint8_t, 8> block, const Key& key);

    // The tail mask is its own inverse, so one operation serves both directions.
    static void decipher(std::span<std::uint8_t> data, const Key& key, const TailMask& mask);
    static void encipher(std::span<std::uint8_t> data, const Key& key, const TailMask& mask);
};

}  // namespace tarvik
