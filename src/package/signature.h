#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tarvik {

// Ed25519: the vendor's public key as a key file names it, and a detached signature over the
// whole package file as stored (enciphered).
using SigningPublicKey = std::array<std::uint8_t, 32>;
using PackageSignature = std::array<std::uint8_t, 64>;

// The signature of a package lies beside it, under the package's file name followed by ".sig".
std::filesystem::path signatureFileFor(const std::filesystem::path& packageFile);

// A signature file holds exactly the signature's 64 raw bytes; anything else is not one.
std::optional<PackageSignature> parseSignatureFile(std::span<const std::uint8_t> bytes);

// Whether `signature` is a valid signature over `message` by one of `keys`. False without keys,
// and false when the signature library cannot start.
bool verifySignature(std::span<const std::uint8_t> message, const PackageSignature& signature,
                     std::span<const SigningPublicKey> keys);

enum class SignatureCheck {
    Valid,      // by one of the keys
    Unchecked,  // a well-formed signature file, but no key to check it with
    Missing,
    Unreadable,
    Malformed,  // not 64 bytes
    NotValid,   // the package changed after signing, or another key signed it
};

// Reads the signature file beside `packageFile` and checks it over `packageBytes`, the package
// file's bytes as they were read for loading, so what is checked is what is used.
SignatureCheck checkPackageSignature(const std::filesystem::path& packageFile,
                                     std::span<const std::uint8_t> packageBytes,
                                     std::span<const SigningPublicKey> keys);

// One line saying why a package is refused, naming the signature file; for Valid and Unchecked
// a short statement of the state.
std::string describeSignatureCheck(SignatureCheck check, const std::filesystem::path& packageFile);

}  // namespace tarvik
