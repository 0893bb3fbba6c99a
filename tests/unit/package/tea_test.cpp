#include "package/tea.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tarvik {
namespace {

// k2 and k3 have their top bits set. k2's remainder modulo 255 is -128, which enters the tail
// mask as 0x80; k3's is -1 (0xFF), where an unsigned remainder would give 0.
const tea::Key kKey{0x03020100, 0x07060504, 0x80000000, 0xFF000000};
const tea::TailMask kMask{'Q', 'z', 'r', 0, 0, 0, 0};

std::vector<std::uint8_t> iota(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<std::uint8_t> fromHex(const char* hex) {
    std::vector<std::uint8_t> v;
    for (; hex[0] && hex[1]; hex += 2)
        v.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex, 2), nullptr, 16)));
    return v;
}

// Expected values come from a separate transcription of the format's steps, so a mistake in
// byte order, key word placement, cycle count or the tail rule shows here even though the
// round trips below would still pass.
TEST(Tea, DeciphersKnownAnswers) {
    struct Case {
        std::size_t size;
        std::uint8_t first;
        const char* plain;
    };
    const Case cases[] = {
        {0, 0xA0, ""},
        {1, 0xA0, "f7"},
        {2, 0xA0, "ccf6"},
        {3, 0xA0, "52cdf5"},
        {4, 0xA0, "5f53cef4"},
        {5, 0xA0, "a65e50cff3"},
        {6, 0xA0, "b6a75d51c8f2"},
        {7, 0xA0, "20b7a45c56c9f1"},  // byte 3 is 0xA3 ^ 0xFF, byte 4 0xA4 ^ 0x80 ^ 'r'
        {23, 0x10, "34d8ad71eed7bceea608bc3d0bc23963a03724dcd64971"},
        // Four blocks go through the grouped path, the fifth alone, then a tail of five.
        {45, 0x20, "d7997e2dc3cb554e662d44884e5fa22da9028b7013c1b400cca79ae8bd12369f4d0e6312fd4409be4eb6b8271b"},
    };
    for (const auto& c : cases) {
        auto data = iota(c.size, c.first);
        tea::decipher(data, kKey, kMask);
        EXPECT_EQ(data, fromHex(c.plain)) << "size " << c.size;
    }
}

TEST(Tea, DecryptBlockMatchesTheBlockPartOfDecipher) {
    auto block = iota(8, 0x10);
    tea::decryptBlock(std::span<std::uint8_t, 8>(block.data(), 8), kKey);
    EXPECT_EQ(block, fromHex("34d8ad71eed7bcee"));
    tea::encryptBlock(std::span<std::uint8_t, 8>(block.data(), 8), kKey);
    EXPECT_EQ(block, iota(8, 0x10));
}

TEST(Tea, EncipherIsUndoneByDecipherForEveryTailLength) {
    for (std::size_t size = 0; size <= 40; ++size) {
        const auto plain = iota(size, 0x3C);
        auto data = plain;
        tea::encipher(data, kKey, kMask);
        if (size >= 8) {
            EXPECT_NE(data, plain) << "size " << size;
        }
        tea::decipher(data, kKey, kMask);
        EXPECT_EQ(data, plain) << "size " << size;
    }
}

TEST(Tea, BlocksAreIndependentAndTheTailDependsOnlyOnItsLength) {
    // Deciphering a package in one pass must equal deciphering block by block: nothing chains.
    auto whole = iota(19, 0);
    tea::decipher(whole, kKey, kMask);
    auto second = iota(8, 8);
    tea::decryptBlock(std::span<std::uint8_t, 8>(second.data(), 8), kKey);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + 8));
    auto tail = iota(3, 16);
    tea::decipher(tail, kKey, kMask);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + 16));
}

}  // namespace
}  // namespace tarvik
