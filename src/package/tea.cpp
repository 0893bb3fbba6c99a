#include "package/tea.h"

#include <bit>
#include <cstring>

namespace tarvik {
namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9u;
// The package format uses 2 cycles where published TEA uses 32; the producer must match.
constexpr int kCycles = 2;

// The round functions are templates so that one text serves a single block (W = uint32_t) and,
// where the compiler offers vector types, four blocks at once: a 16 MiB package then costs about
// two instructions per byte instead of seven.
template <class W>
inline void decryptWords(W& y, W& z, const W& k0, const W& k1, const W& k2, const W& k3) {
    std::uint32_t sum = kDelta * kCycles;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= kDelta;
    }
}

template <class W>
inline void encryptWords(W& y, W& z, const W& k0, const W& k1, const W& k2, const W& k3) {
    std::uint32_t sum = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        sum += kDelta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
}

inline std::uint32_t load32le(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    return v;
}

inline void store32le(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    std::memcpy(p, &v, 4);
}

enum class Direction { Decrypt, Encrypt };

template <Direction D, class W>
inline void cipherWords(W& y, W& z, const W& k0, const W& k1, const W& k2, const W& k3) {
    if constexpr (D == Direction::Decrypt)
        decryptWords(y, z, k0, k1, k2, k3);
    else
        encryptWords(y, z, k0, k1, k2, k3);
}

template <Direction D>
void cipherBlock(std::uint8_t* p, const tea::Key& k) {
    std::uint32_t y = load32le(p);
    std::uint32_t z = load32le(p + 4);
    cipherWords<D>(y, z, k[0], k[1], k[2], k[3]);
    store32le(p, y);
    store32le(p + 4, z);
}

#if defined(__GNUC__)
#define TARVIK_VECTOR_TEA 1
using Lanes = std::uint32_t __attribute__((vector_size(16)));

// Four blocks per step: the y words into one vector and the z words into another.
template <Direction D>
std::size_t cipherFourBlocksAtATime(std::uint8_t* p, std::size_t blocks, const tea::Key& key) {
    const Lanes k0 = Lanes{} + key[0], k1 = Lanes{} + key[1], k2 = Lanes{} + key[2], k3 = Lanes{} + key[3];
    const std::size_t groups = blocks / 4;
    for (std::size_t g = 0; g < groups; ++g, p += 32) {
        Lanes a, b;
        std::memcpy(&a, p, 16);
        std::memcpy(&b, p + 16, 16);
        Lanes y = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        Lanes z = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        cipherWords<D>(y, z, k0, k1, k2, k3);
        a = __builtin_shufflevector(y, z, 0, 4, 1, 5);
        b = __builtin_shufflevector(y, z, 2, 6, 3, 7);
        std::memcpy(p, &a, 16);
        std::memcpy(p + 16, &b, 16);
    }
    return groups * 4;
}
#endif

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

template <Direction D>
void cipherAll(std::span<std::uint8_t> data, const tea::Key& key, const tea::TailMask& mask) {
    const std::size_t blocks = data.size() / 8;
    std::size_t done = 0;
#ifdef TARVIK_VECTOR_TEA
    // Blocks are independent (no chaining), so they may be taken in any grouping. The lanes are
    // filled straight from memory, which gives little-endian words only on a little-endian host.
    if constexpr (std::endian::native == std::endian::little)
        done = cipherFourBlocksAtATime<D>(data.data(), blocks, key);
#endif
    for (std::size_t b = done; b < blocks; ++b) cipherBlock<D>(data.data() + 8 * b, key);
    applyTailMask(data.subspan(blocks * 8), key, mask);
}

}  // namespace

void tea::decryptBlock(std::span<std::uint8_t, 8> block, const Key& key) {
    cipherBlock<Direction::Decrypt>(block.data(), key);
}

void tea::encryptBlock(std::span<std::uint8_t, 8> block, const Key& key) {
    cipherBlock<Direction::Encrypt>(block.data(), key);
}

void tea::decipher(std::span<std::uint8_t> data, const Key& key, const TailMask& mask) {
    cipherAll<Direction::Decrypt>(data, key, mask);
}

void tea::encipher(std::span<std::uint8_t> data, const Key& key, const TailMask& mask) {
    cipherAll<Direction::Encrypt>(data, key, mask);
}

}  // namespace tarvik
