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
// lies beside the executable. Never printed, logged or shown.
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

// Where the key file for a package is: beside the package when one lies there, else beside the
// executable (in `executableDirectory`). A package that was given by path may come with its own.
std::filesystem::path keyFileFor(const std::filesystem::path& packageFile,
                                 const std::filesystem::path& executableDirectory);

// Reads and parses a key file.
std::optional<InstallationKey> loadKeyFile(const std::filesystem::path& path, std::string& error);

}  // namespace tarvik
