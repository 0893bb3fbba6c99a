#include "package/tea.h"

namespace tarvik {
namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9u;
// The package format uses 2 cycles where published TEA uses 32; the producer must match.
constexpr int kCycles = 2;

// Written byte by byte so the result does not depend on the host's byte order; compilers turn
// both into a single load or store on little-endian targets.
inline std::uint32_t load32le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline void store32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Inlined into the block loops so a whole package is one tight pass with the key in registers.
inline void decryptWords(std::uint32_t& y, std::uint32_t& z, const tea::Key& k) {
    std::uint32_t sum = kDelta * kCycles;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        sum -= kDelta;
    }
}

inline void encryptWords(std::uint32_t& y, std::uint32_t& z, const tea::Key& k) {
    std::uint32_t sum = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        sum += kDelta;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    }
}

// The tail byte that is `i` bytes before the end of the data is XORed with the low byte of
// (signed key word) % 255 and the tail mask; C++'s % truncates toward zero, so a key word with
// its top bit set gives a negative remainder in two's complement, as the format requires.
void applyTailMask(std::span<std::uint8_t> tail, const tea::Key& key, const tea::TailMask& mask) {
    const std::size_t t = tail.size();
    for (std::size_t j = 0; j < t; ++j) {
        const std::size_t i = t - 1 - j;
        const auto w = static_cast<std::int32_t>(key[i % 4]);
        const auto r = static_cast<std::uint8_t>(w % 255);
        tail[j] ^= static_cast<std::uint8_t>(r ^ mask[i]);
    }
}

template <void (*Words)(std::uint32_t&, std::uint32_t&, const tea::Key&)>
void cipherBlocks(std::span<std::uint8_t> data, const tea::Key& key) {
    const tea::Key k = key;
    std::uint8_t* p = data.data();
    std::uint8_t* const end = p + (data.size() & ~std::size_t{7});
    for (; p != end; p += 8) {
        std::uint32_t y = load32le(p);
        std::uint32_t z = load32le(p + 4);
        Words(y, z, k);
        store32le(p, y);
        store32le(p + 4, z);
    }
}

}  // namespace

void tea::decryptBlock(std::span<std::uint8_t, 8> block, const Key& key) {
    std::uint32_t y = load32le(block.data());
    std::uint32_t z = load32le(block.data() + 4);
    decryptWords(y, z, key);
    store32le(block.data(), y);
    store32le(block.data() + 4, z);
}

void tea::encryptBlock(std::span<std::uint8_t, 8> block, const Key& key) {
    std::uint32_t y = load32le(block.data());
    std::uint32_t z = load32le(block.data() + 4);
    encryptWords(y, z, key);
    store32le(block.data(), y);
    store32le(block.data() + 4, z);
}

void tea::decipher(std::span<std::uint8_t> data, const Key& key, const TailMask& mask) {
    cipherBlocks<decryptWords>(data, key);
    applyTailMask(data.subspan(data.size() & ~std::size_t{7}), key, mask);
}

void tea::encipher(std::span<std::uint8_t> data, const Key& key, const TailMask& mask) {
    cipherBlocks<encryptWords>(data, key);
    applyTailMask(data.subspan(data.size() & ~std::size_t{7}), key, mask);
}

}  // namespace tarvik
