#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/run_event.h"

namespace tarvik::test {

// The fields of a package written by the tests.
struct PackageSpec {
    std::u16string title;
    std::u16string chipName;
    std::optional<std::u16string> password;  // a password package when set, even when empty
    std::uint8_t linkMode = 0;
    std::uint16_t vendorId = 0x1234;
    std::uint16_t productId = 0x5678;
    std::uint32_t serialBaudRate = 115200;
    std::uint32_t imageSize = 8;
    std::uint16_t checksum = 0x1A2B;
    std::vector<std::uint8_t> image{0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
};

// The deciphered bytes of a package, laid out as the loader reads them.
std::vector<std::uint8_t> plainPackage(const PackageSpec& packageSpec);

// Writes the test key file "tarvik.key" and, enciphered with it, the package "fw.gini".
void writeInstallation(const std::filesystem::path& directory, const PackageSpec& packageSpec);
void writeKeyFile(const std::filesystem::path& directory);
// The handshake constants of that key file, for the devices the tests simulate.
HandshakeKey testHandshakeKey();
// Enciphers `plain` with the test key into "fw.gini".
void writePackage(const std::filesystem::path& directory, std::vector<std::uint8_t> plain);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace tarvik::test
