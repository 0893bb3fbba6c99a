#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "package/signature.h"

namespace tarvik::pack {

// A vendor's Ed25519 secret key, held only as long as a command needs it and wiped when it goes.
// Its file, NAME.secret, holds the key as one line of 128 hex digits (the 32-byte seed followed
// by the 32-byte public key); it is never printed.
class SigningKey {
public:
    SigningKey() = default;
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // Reads a secret key file. On failure `error` names the file and what is wrong, never a byte
    // of its content.
    [[nodiscard]] bool load(const std::filesystem::path& file, std::string& error);

    SigningPublicKey publicKey() const;

    // The detached signature over `message`.
    PackageSignature sign(std::span<const std::uint8_t> message) const;

private:
    std::array<std::uint8_t, 64> secret_{};
};

// Makes a new key pair: NAME.secret, readable by its owner only, and NAME.public, the public key
// as one line of 64 hex digits. Neither file may exist yet: a secret key is never overwritten.
[[nodiscard]] bool generateKeyPair(const std::filesystem::path& name, SigningPublicKey& publicKey, std::string& error);

// Lowercase hex of `bytes`.
std::string hexOf(std::span<const std::uint8_t> bytes);

}  // namespace tarvik::pack
