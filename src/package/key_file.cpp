/*
 * Parses and loads installation key files made of name = value lines, allowing # comments, blank
 * lines and a leading UTF-8 byte-order mark. parseKeyFile goes through the text line by line and
 * hands each value to a per-field parser that writes into an InstallationKey. It stops at the
 * first bad line. readKeyFile adds a capped file read and puts the file name in front of errors.
 * loadKeyForPackage chooses between the installation's file and one beside the package, and takes
 * public keys only from the installation's file.
 */
#include "package/key_file.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "base/regular_file.h"
#include "base/utf8_path.h"

namespace tarvik {
namespace {

// A key file is a few short lines; anything far larger is not one, and is not read into memory.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// Newline is not trimmed because lines are already split on it; '\r' is, so CRLF files parse. "
// ab \r" gives "ab", and all-blank text gives empty.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\f\v");
    return s.substr(first, last - first + 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly two hex digits for each byte of `out`.
bool parseHexBytes(std::string_view v, std::span<std::uint8_t> out) {
    // The length is checked first, so "0a1" for one byte fails before any digit is read.
    if (v.size() != 2 * out.size()) return false;
    for (std::size_t byte = 0; byte < out.size(); ++byte) {
        const int hi = hexValue(v[2 * byte]);
        const int lo = hexValue(v[2 * byte + 1]);
        if (hi < 0 || lo < 0) return false;
        // "A7" gives 10 << 4 | 7 = 167.
        out[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool parsePackageKey(std::string_view v, std::array<std::uint32_t, 4>& key) {
    std::array<std::uint8_t, 16> bytes{};
    if (!parseHexBytes(v, bytes)) return false;
    std::array<std::uint32_t, 4> words{};
    for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
        // Byte i goes to word i / 4 at bit 8 * (i % 4), so the hex "01020304" makes word 0 equal
        // 0x04030201.
        words[byte / 4] |= std::uint32_t{bytes[byte]} << (8 * (byte % 4));
    }
    key = words;
    return true;
}

bool parsePublicKey(std::string_view v, std::vector<SigningPublicKey>& keys) {
    SigningPublicKey key{};
    if (!parseHexBytes(v, key)) return false;
    // Each valid line appends a key; a repeated key is kept twice.
    keys.push_back(key);
    return true;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "abc" gives 'a','b','c',0,0,0,0; mask is left untouched on failure.
bool parseTailMask(std::string_view v, std::array<std::uint8_t, 7>& mask) {
    if (v.size() != 3) return false;
    std::array<std::uint8_t, 7> m{};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!isAsciiLetter(v[i])) return false;
        m[i] = static_cast<std::uint8_t>(v[i]);
    }
    mask = m;
    return true;
}

// Decimal, or hexadecimal after "0x".
bool parseUint16(std::string_view v, std::uint16_t& out) {
    unsigned base = 10;
    // "0x" alone is 2 characters and keeps base 10, so its 'x' fails as a digit.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    // Five digits are enough for 65535 and for 0xFFFF; at most 0xFFFFF can build up, which fits in
    // 32 bits.
    if (v.empty() || v.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : v) {
        const int d = hexValue(c);
        // In base 10, hex letters give a value of 10 or more and are refused, so "1a" fails.
        if (d < 0 || static_cast<unsigned>(d) >= base) return false;
        value = value * base + static_cast<std::uint32_t>(d);
    }
    // "65536" and "0x10000" both get this far and fail here.
    if (value > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

// The enumerators index kFieldNames, kFieldRules and seen, so all three must keep this order.
enum Field { PackageKey, TailMask, Multiplier, Addend, PublicKey, FieldCount };

constexpr std::array<std::string_view, FieldCount> kFieldNames{"package-key", "tail-mask", "handshake-multiplier",
                                                               "handshake-addend", "signature-public-key"};

constexpr std::array<std::string_view, FieldCount> kFieldRules{
    "must be 32 hex digits (16 bytes)", "must be three ASCII letters",
    "must be a 16-bit number (decimal, or hex after 0x)", "must be a 16-bit number (decimal, or hex after 0x)",
    "must be 64 hex digits (32 bytes)"};

// Public keys may be given several times, for key rotation, or not at all.
bool isRequiredOnce(std::size_t field) { return field != PublicKey; }

}  // namespace

// Error texts name the line and the rule it breaks but never echo the line: a key pasted into
// the wrong place must not end up on a screen.
std::optional<InstallationKey> parseKeyFile(const std::string& text, std::string& error) {
    InstallationKey key;
    std::array<bool, FieldCount> seen{};
    std::string_view body = text;
    // The byte-order mark is skipped only at the very start of the text.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    for (std::size_t lineNo = 1, start = 0; start < body.size(); ++lineNo) {
        // find returns npos on the last line when no newline follows; min turns that into the end
        // of the text.
        const std::size_t eol = std::min(body.find('\n', start), body.size());
        std::string_view line = body.substr(start, eol - start);
        // After the last line start exceeds or equals the size, which ends the loop; on continue,
        // lineNo still advances, so numbers match the file.
        start = eol + 1;
        // Everything from the first '#' on is dropped, so no value can contain '#'.
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        // The split is at the first '=', so "a = b = c" gives the value "b = c", which the field's
        // parser then refuses.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            error = where + "expected name = value";
            return std::nullopt;
        }
        const std::string_view name = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        std::size_t field = 0;
        while (field < FieldCount && kFieldNames[field] != name) ++field;
        if (field == FieldCount) {
            error = where +
                    "unknown name (expected package-key, tail-mask, handshake-multiplier, handshake-addend or "
                    "signature-public-key)";
            return std::nullopt;
        }
        if (seen[field] && isRequiredOnce(field)) {
            error = where + std::string(kFieldNames[field]) + " is given a second time";
            return std::nullopt;
        }
        bool ok = false;
        // Each parser writes into key only on success, so no partly parsed value is left behind.
        switch (field) {
            case PackageKey: ok = parsePackageKey(value, key.packageKey); break;
            case TailMask: ok = parseTailMask(value, key.tailMask); break;
            case Multiplier: ok = parseUint16(value, key.handshakeMultiplier); break;
            case Addend: ok = parseUint16(value, key.handshakeAddend); break;
            case PublicKey: ok = parsePublicKey(value, key.signaturePublicKeys); break;
        }
        if (!ok) {
            error = where + std::string(kFieldNames[field]) + " " + std::string(kFieldRules[field]);
            return std::nullopt;
        }
        seen[field] = true;
    }
    // Checked only after the whole text, so a missing field's error names no line.
    for (std::size_t field = 0; field < FieldCount; ++field) {
        if (!seen[field] && isRequiredOnce(field)) {
            error = std::string(kFieldNames[field]) + " is missing";
            return std::nullopt;
        }
    }
    return key;
}

namespace {

std::optional<InstallationKey> readKeyFile(const std::filesystem::path& path, std::string& error,
                                           files::FileResult& readResult) {
    std::vector<std::uint8_t> bytes;
    // Files over 64 KiB are refused by the capped read instead of being loaded.
    readResult = files::readFileCapped(path, kMaxKeyFileSize, bytes);
    if (readResult != files::FileResult::Ok) {
        error = "key file " + files::utf8Path(path) + " " + files::describe(readResult);
        return std::nullopt;
    }
    auto key = parseKeyFile(std::string(bytes.begin(), bytes.end()), error);
    // The path goes in front of the parser's line message, and readResult tells the caller whether
    // the file was missing or broken.
    if (!key) error = "key file " + files::utf8Path(path) + ", " + error;
    return key;
}

}  // namespace

std::optional<InstallationKey> loadKeyFile(const std::filesystem::path& path, std::string& error) {
    files::FileResult readResult{};
    // The read result is dropped; only loadKeyForPackage needs to tell a missing file from a
    // broken one.
    return readKeyFile(path, error, readResult);
}

std::optional<InstallationKey> loadKeyForPackage(const std::filesystem::path& installationKeyFile,
                                                 const std::filesystem::path& packageFile, std::string& error) {
    std::filesystem::path besidePackage;
    if (!packageFile.empty()) {
        // Anything by that name counts, a broken one too: it belongs with the package, and the
        // installation's values would decipher the package wrongly or not at all.
        const std::filesystem::path candidate = packageFile.parent_path() / kKeyFileName;
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as present; an error
        // while probing yields an unknown status, which counts as absent.
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
            besidePackage = candidate;
        }
    }
    if (besidePackage.empty()) {
        // With nothing beside the package, the installation's file alone is used, public keys
        // included, and it must exist.
        return loadKeyFile(installationKeyFile, error);
    }
    files::FileResult installationRead{};
    std::string installationError;
    const std::optional<InstallationKey> installation =
        readKeyFile(installationKeyFile, installationError, installationRead);
    // A missing installation file is allowed here; an unreadable or malformed one stops the load.
    if (!installation && installationRead != files::FileResult::NotFound) {
        // Which signatures the installation requires cannot be told, so nothing opens.
        error = installationError;
        return std::nullopt;
    }
    std::optional<InstallationKey> key = loadKeyFile(besidePackage, error);
    if (!key) {
        return std::nullopt;
    }
    // Any public keys in the file beside the package are replaced, and they are empty when the
    // installation has no file.
    key->signaturePublicKeys = installation ? installation->signaturePublicKeys : std::vector<SigningPublicKey>{};
    return key;
}

}  // namespace tarvik
