#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "package/key_file.h"

namespace tarvik {

// The deciphered package record.
struct PackageInfo {
    std::u16string title;
    std::u16string chipName;
    std::uint8_t hasPassword = 0;
    std::u16string password;
    std::uint8_t linkMode = 0;  // 0 HID, 1 serial
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint32_t serialBaudRate = 0;
    std::uint32_t imageSize = 0;
    std::uint16_t checksum = 0;
    std::vector<std::uint8_t> image;
};

// The first regular file of `directory` (not a link to one), in enumeration order, whose name
// contains ".gini" and does not end in ".sig" (a package's signature). Empty when there is none.
std::filesystem::path findPackageFile(const std::filesystem::path& directory);

// Parses a deciphered package. False on a malformed package; fields parsed before the fault keep
// their values. When `error` is given, a failure stores one line saying what is wrong there.
bool parsePackage(std::span<const std::uint8_t> plain, PackageInfo& info, std::string* error = nullptr);

// A loaded package file as it was read: its path and its stored (enciphered) bytes, exactly those
// whose signature was checked and whose deciphering is the record. A second read of the file
// could meet other bytes.
struct PackageFileBytes {
    std::filesystem::path file;
    std::vector<std::uint8_t> bytes;
};

// Finds the package in `directory`, reads it whole, deciphers it with `key` and parses it. A file
// over 64 MiB is refused as malformed. When `read` is given, a package that loads leaves its file
// there.
bool loadPackage(const std::filesystem::path& directory, const InstallationKey& key, PackageInfo& info,
                 std::string* error = nullptr, PackageFileBytes* read = nullptr);

// Reads a given package file and deciphers and parses it. When `key` names signature public keys,
// the package loads only with a valid signature by one of them in the file beside it (see
// signatureFileFor), checked before anything else is read from the package. `read` as above.
bool loadPackageFile(const std::filesystem::path& file, const InstallationKey& key, PackageInfo& info,
                     std::string* error = nullptr, PackageFileBytes* read = nullptr);

}  // namespace tarvik
