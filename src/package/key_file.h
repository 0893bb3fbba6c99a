#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "package/signature.h"

namespace tarvik {

// Cipher and handshake material of one installation, read from the key file "tarvik.key" that
// lies beside the executable, and the public keys of the packages it accepts. Never printed,
// logged or shown.
struct InstallationKey {
    std::array<std::uint32_t, 4> packageKey{};  // k0..k3, each little-endian in the file's hex
    std::array<std::uint8_t, 7> tailMask{};     // three ASCII letters, then four zero bytes
    std::uint16_t handshakeMultiplier = 0;
    std::uint16_t handshakeAddend = 0;
    // The vendor's public keys (more than one while keys are rotated). When there is any, only a
    // package signed by one of them loads.
    std::vector<SigningPublicKey> signaturePublicKeys;
};

inline constexpr const char* kKeyFileName = "tarvik.key";

// Parses key file text. On failure `error` says which line is wrong and why, never its value.
std::optional<InstallationKey> parseKeyFile(const std::string& text, std::string& error);

// Reads and parses a key file.
std::optional<InstallationKey> loadKeyFile(const std::filesystem::path& path, std::string& error);

// The key a package given by path is opened with (`packageFile` empty: the package beside the
// executable). Trust comes from the installation's key file alone. When it names signature public
// keys, its values open every package and a key file beside the package is not read at all: a
// signed installation opens only packages made with its own package key. Otherwise a key file by
// the name kKeyFileName beside the package, when there is one, supplies the cipher and handshake
// values in place of the installation's (so that a vendor's package opens from anywhere), and
// never public keys; the installation's key file may then be absent (an installation without one
// names no key to require), but not broken.
std::optional<InstallationKey> loadKeyForPackage(const std::filesystem::path& installationKeyFile,
                                                 const std::filesystem::path& packageFile, std::string& error);

}  // namespace tarvik
