#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The secrets of a test installation and the grep that looks for them in whatever a program
// printed, showed or wrote. Every secrets test uses these, so a form of a secret added here is
// looked for everywhere.
namespace tarvik::security {

// Installation material chosen so that none of it can turn up in an output by chance.
struct KeyMaterial {
    std::string packageKeyHex;  // as the key file writes it: bytes in order
    std::string tailMask;       // three letters
    std::uint16_t multiplier;
    std::uint16_t addend;

    // The key file's text.
    std::string file() const;
    // k0..k3 as the cipher takes them.
    std::array<std::uint32_t, 4> words() const;
    // The sixteen key bytes as they lie in memory, which a binary file would hold.
    std::string rawBytes() const;
};

extern const KeyMaterial kKey;
extern const KeyMaterial kOtherKey;
// Beyond ASCII, and free of what JSON would escape, so a leak shows as the same bytes.
extern const std::string kPassword;

// The vendor's signing key: the secret half is a secret like the key file's values; the public
// half is for everyone and may be printed.
struct SigningKeyMaterial {
    std::string seedHex;  // the 32-byte secret seed, 64 hex digits

    // NAME.secret as tarvik-pack keygen writes it: the seed, then the public key, in hex.
    std::string secretFile() const;
    // NAME.public: the public key in hex.
    std::string publicHex() const;
    // The seed's 32 bytes, which a binary file would hold.
    std::string rawSeed() const;
};

extern const SigningKeyMaterial kSigningKey;

// Every form in which a piece of `key` could be printed: the key as written, its words in hex and
// decimal and its bytes in file order, the tail-mask letters, the handshake constants.
std::vector<std::string> secretForms(const KeyMaterial& key);
// The signing seed in hex, whole and in quarters.
std::vector<std::string> secretForms(const SigningKeyMaterial& key);

// The secrets found in `text`; hex digits in either case count.
std::vector<std::string> leaks(const std::string& text, bool passwordAllowed = false);

// leaks(), and also the forms a file could hold them in: the raw key bytes, and the password as
// a package stores it before enciphering (UTF-16LE).
std::vector<std::string> fileLeaks(const std::string& bytes);

// `ascii` widened to UTF-16LE.
std::string utf16le(const std::string& ascii);

}  // namespace tarvik::security
