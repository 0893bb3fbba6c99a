#include "records/record_id.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace tarvik::records {
namespace {

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string newRecordId() {
    std::array<std::uint8_t, 16> bytes{};
    // The system's generator (getrandom, or the one Windows offers), never a seeded PRNG: two
    // stations started at the same moment must not make the same ids.
    randombytes_buf(bytes.data(), bytes.size());
    return hex(bytes.data(), bytes.size());
}

std::string legacyRecordId(std::string_view line) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(line.data()), line.size());
    return hex(digest.data(), 16);
}

}  // namespace tarvik::records
