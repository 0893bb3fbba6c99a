// Arbitrary signature file bytes against one fixed package and key: only a file of exactly 64
// bytes is a signature, and of those only the package's own signature is valid (another valid one
// would take the secret key to make).
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "package/signature.h"

namespace {

struct Fixture {
    std::array<std::uint8_t, 40> package{};
    tarvik::SigningPublicKey key{};
    tarvik::PackageSignature genuine{};

    Fixture() {
        if (sodium_init() < 0) std::abort();
        // The key and package the seed corpus was made with (see corpus/signature/genuine).
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(0xA0 + i);
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
        crypto_sign_seed_keypair(key.data(), secret.data(), seed.data());
        crypto_sign_detached(genuine.data(), nullptr, package.data(), package.size(), secret.data());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    const auto signature = tarvik::parseSignatureFile(std::span(data, size));
    if (signature.has_value() != (size == fixture.genuine.size())) std::abort();
    if (!signature) return 0;
    const tarvik::SigningPublicKey keys[] = {tarvik::SigningPublicKey{}, fixture.key};
    const bool valid = tarvik::verifySignature(fixture.package, *signature, keys);
    if (valid != (std::memcmp(data, fixture.genuine.data(), size) == 0)) std::abort();
    return 0;
}
