#include "test_installation.h"

#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "package/key_file.h"
#include "package/tea.h"

namespace tarvik::test {
namespace {

// A key of these tests only.
constexpr std::string_view kTestKeyFile =
    "# test installation\n"
    "package-key = 8f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
    "tail-mask = Qzr\n"
    "handshake-multiplier = 0x2F1B\n"
    "handshake-addend = 40503\n";

void appendText(std::vector<std::uint8_t>& out, const std::u16string& text) {
    out.push_back(static_cast<std::uint8_t>(text.size() * 2));
    for (const char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
}

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

std::vector<std::uint8_t> plainPackage(const PackageSpec& packageSpec) {
    std::vector<std::uint8_t> out;
    appendText(out, packageSpec.title);
    appendText(out, packageSpec.chipName);
    out.push_back(packageSpec.password ? 1 : 0);
    if (packageSpec.password) {
        appendText(out, *packageSpec.password);
    }
    out.push_back(packageSpec.linkMode);
    if (packageSpec.linkMode == 0) {
        appendLittleEndian(out, packageSpec.vendorId, 2);
        appendLittleEndian(out, packageSpec.productId, 2);
    } else {
        // The first two bytes of the serial rate are swapped against little-endian.
        out.push_back(static_cast<std::uint8_t>(packageSpec.serialBaudRate >> 8));
        out.push_back(static_cast<std::uint8_t>(packageSpec.serialBaudRate));
        out.push_back(static_cast<std::uint8_t>(packageSpec.serialBaudRate >> 16));
        out.push_back(static_cast<std::uint8_t>(packageSpec.serialBaudRate >> 24));
    }
    appendLittleEndian(out, packageSpec.imageSize, 4);
    appendLittleEndian(out, packageSpec.checksum, 2);
    out.insert(out.end(), packageSpec.image.begin(), packageSpec.image.end());
    return out;
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << file;
}

void writeKeyFile(const std::filesystem::path& directory) {
    writeFile(directory / kKeyFileName, std::string(kTestKeyFile));
}

HandshakeKey testHandshakeKey() {
    std::string error;
    const auto key = parseKeyFile(std::string(kTestKeyFile), error);
    EXPECT_TRUE(key.has_value()) << error;
    return key ? HandshakeKey{key->handshakeMultiplier, key->handshakeAddend} : HandshakeKey{};
}

void writePackage(const std::filesystem::path& directory, std::vector<std::uint8_t> plain) {
    std::string error;
    const auto key = parseKeyFile(std::string(kTestKeyFile), error);
    ASSERT_TRUE(key.has_value()) << error;
    tea::encipher(plain, key->packageKey, key->tailMask);
    writeFile(directory / "fw.gini", std::string(plain.begin(), plain.end()));
}

void writeInstallation(const std::filesystem::path& directory, const PackageSpec& packageSpec) {
    writeKeyFile(directory);
    writePackage(directory, plainPackage(packageSpec));
}

}  // namespace tarvik::test
