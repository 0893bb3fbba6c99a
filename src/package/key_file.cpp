#include "package/key_file.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "package/read_file.h"
#include "package/utf8_path.h"

namespace tarvik {
namespace {

// A key file is four short lines; anything far larger is not one, and is not read into memory.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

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

bool parsePackageKey(std::string_view v, std::array<std::uint32_t, 4>& key) {
    if (v.size() != 32) return false;
    std::array<std::uint32_t, 4> words{};
    for (std::size_t byte = 0; byte < 16; ++byte) {
        const int hi = hexValue(v[2 * byte]);
        const int lo = hexValue(v[2 * byte + 1]);
        if (hi < 0 || lo < 0) return false;
        words[byte / 4] |= static_cast<std::uint32_t>(hi << 4 | lo) << (8 * (byte % 4));
    }
    key = words;
    return true;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    if (v.empty() || v.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : v) {
        const int d = hexValue(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) return false;
        value = value * base + static_cast<std::uint32_t>(d);
    }
    if (value > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

enum Field { PackageKey, TailMask, Multiplier, Addend, FieldCount };

constexpr std::array<std::string_view, FieldCount> kFieldNames{"package-key", "tail-mask", "handshake-multiplier",
                                                               "handshake-addend"};

constexpr std::array<std::string_view, FieldCount> kFieldRules{
    "must be 32 hex digits (16 bytes)", "must be three ASCII letters",
    "must be a 16-bit number (decimal, or hex after 0x)", "must be a 16-bit number (decimal, or hex after 0x)"};

}  // namespace

// Error texts name the line and the rule it breaks but never echo the line: a key pasted into
// the wrong place must not end up on a screen.
std::optional<InstallationKey> parseKeyFile(const std::string& text, std::string& error) {
    InstallationKey key;
    std::array<bool, FieldCount> seen{};
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    for (std::size_t lineNo = 1, start = 0; start < body.size(); ++lineNo) {
        const std::size_t eol = std::min(body.find('\n', start), body.size());
        std::string_view line = body.substr(start, eol - start);
        start = eol + 1;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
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
            error = where + "unknown name (expected package-key, tail-mask, handshake-multiplier or handshake-addend)";
            return std::nullopt;
        }
        if (seen[field]) {
            error = where + std::string(kFieldNames[field]) + " is given a second time";
            return std::nullopt;
        }
        bool ok = false;
        switch (field) {
            case PackageKey: ok = parsePackageKey(value, key.packageKey); break;
            case TailMask: ok = parseTailMask(value, key.tailMask); break;
            case Multiplier: ok = parseUint16(value, key.handshakeMultiplier); break;
            case Addend: ok = parseUint16(value, key.handshakeAddend); break;
        }
        if (!ok) {
            error = where + std::string(kFieldNames[field]) + " " + std::string(kFieldRules[field]);
            return std::nullopt;
        }
        seen[field] = true;
    }
    for (std::size_t field = 0; field < FieldCount; ++field) {
        if (!seen[field]) {
            error = std::string(kFieldNames[field]) + " is missing";
            return std::nullopt;
        }
    }
    return key;
}

std::optional<InstallationKey> loadKeyFile(const std::filesystem::path& path, std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (const auto result = detail::readFileCapped(path, kMaxKeyFileSize, bytes);
        result != detail::ReadFileResult::Ok) {
        error = "key file " + utf8Path(path) + " " + detail::describe(result);
        return std::nullopt;
    }
    auto key = parseKeyFile(std::string(bytes.begin(), bytes.end()), error);
    if (!key) error = "key file " + utf8Path(path) + ", " + error;
    return key;
}

}  // namespace tarvik
