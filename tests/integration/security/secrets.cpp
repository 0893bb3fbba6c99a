/*
 * Defines the test installation's key material, the signing key and the password, and turns each
 * into every text or byte form it could take, which leaks and fileLeaks search for in program
 * output and files. Hex forms are compared in lower case on both sides, while the tail mask and
 * the password must match their exact bytes. The public key is derived from the seed through
 * libsodium, so only the seed's forms count as secret.
 */
#include "secrets.h"

#include <sodium.h>

namespace tarvik::security {
namespace {

// Folds ASCII letters only; bytes above 0x7F, such as the password's, stay as they are.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Fixed-width, zero-padded, lower-case hex of the value's low bits, four per digit: hex(0x1F, 4)
// gives "001f".
std::string hex(std::uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    }
    return out;
}

}  // namespace

const KeyMaterial kKey{"3c9f1e7a5b2d4c6e8a0b1d3f5e7a9c2b", "Qxj", 0xB3C5, 0x6F1D};
const KeyMaterial kOtherKey{"d4e81f0c97a6b25e4f3d6c1a8e7b09f2", "Wvk", 0xC7E9, 0x5A3B};
const std::string kPassword = "Vq8\xC2\xB7Zt4-\xE5\xAF\x86\xE7\xA2\xBC";
const SigningKeyMaterial kSigningKey{"9d4c07e2b1a85f3e6c20d9b74e1f8a53c6e0b29d7f4a1c85e3b06d92f7c4a18e"};

// Each pair of hex digits becomes one byte, so the 64-digit seed gives 32 bytes.
std::string SigningKeyMaterial::rawSeed() const {
    std::string raw;
    for (std::size_t i = 0; i < seedHex.size(); i += 2) {
        raw += static_cast<char>(std::stoul(seedHex.substr(i, 2), nullptr, 16));
    }
    return raw;
}

// Derives the Ed25519 key pair from the seed and returns the public half as lower-case hex; when
// libsodium cannot start, the result is an empty string.
std::string SigningKeyMaterial::publicHex() const {
    if (sodium_init() < 0) return {};
    const std::string seed = rawSeed();
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(publicKey.data(), secret.data(), reinterpret_cast<const unsigned char*>(seed.data()));
    std::array<char, 2 * crypto_sign_PUBLICKEYBYTES + 1> hexText{};
    sodium_bin2hex(hexText.data(), hexText.size(), publicKey.data(), publicKey.size());
    return hexText.data();
}

// The seed's digits, then the public key's, then a newline.
std::string SigningKeyMaterial::secretFile() const { return seedHex + publicHex() + "\n"; }

std::string KeyMaterial::file() const {
    return "package-key = " + packageKeyHex + "\ntail-mask = " + tailMask + "\nhandshake-multiplier = " +
           std::to_string(multiplier) + "\nhandshake-addend = " + std::to_string(addend) + "\n";
}

// Packs the bytes little-endian: a key starting 01020304 gives k[0] = 0x04030201.
std::array<std::uint32_t, 4> KeyMaterial::words() const {
    std::array<std::uint32_t, 4> k{};
    for (std::size_t byte = 0; byte < 16; ++byte) {
        const auto value = static_cast<std::uint32_t>(std::stoul(packageKeyHex.substr(2 * byte, 2), nullptr, 16));
        k[byte / 4] |= value << (8 * (byte % 4));
    }
    return k;
}

// Unpacks each word low byte first, undoing words(), so the result holds the key's bytes in the
// order the hex lists them.
std::string KeyMaterial::rawBytes() const {
    std::string raw;
    for (const std::uint32_t word : words()) {
        for (int byte = 0; byte < 4; ++byte) {
            raw += static_cast<char>((word >> (8 * byte)) & 0xFF);
        }
    }
    return raw;
}

// Six forms for the hex, tail mask and handshake constants, then three per word: its eight-digit
// hex, which reverses the written key's byte order, its decimal value, and the matching
// eight-digit slice of the written key.
std::vector<std::string> secretForms(const KeyMaterial& key) {
    std::vector<std::string> forms{key.packageKeyHex, key.tailMask, hex(key.multiplier, 4),
                                   std::to_string(key.multiplier), hex(key.addend, 4), std::to_string(key.addend)};
    const auto words = key.words();
    for (std::size_t i = 0; i < 4; ++i) {
        forms.push_back(hex(words[i], 8));
        forms.push_back(std::to_string(words[i]));
        forms.push_back(key.packageKeyHex.substr(8 * i, 8));
    }
    return forms;
}

// The whole seed and its four 16-digit quarters, so a partly printed seed is caught too.
std::vector<std::string> secretForms(const SigningKeyMaterial& key) {
    std::vector<std::string> forms{key.seedHex};
    for (std::size_t i = 0; i < key.seedHex.size(); i += 16) {
        forms.push_back(key.seedHex.substr(i, 16));
    }
    return forms;
}

std::vector<std::string> leaks(const std::string& text, bool passwordAllowed) {
    std::vector<std::string> found;
    const std::string folded = lower(text);
    // Both installations' material is searched, so output showing the other key also counts as a
    // leak.
    for (const KeyMaterial* key : {&kKey, &kOtherKey}) {
        for (const std::string& form : secretForms(*key)) {
            // Only the tail mask is matched as written: its letters are not hex, so their case
            // counts.
            const bool letters = form == key->tailMask;
            if ((letters ? text : folded).find(letters ? form : lower(form)) != std::string::npos) {
                found.push_back(form);
            }
        }
    }
    for (const std::string& form : secretForms(kSigningKey)) {
        // The form is not lowered, because seedHex is already written in lower case.
        if (folded.find(form) != std::string::npos) {
            found.push_back("the signing key's " + form);
        }
    }
    if (!passwordAllowed && text.find(kPassword) != std::string::npos) {
        found.push_back("the password");
    }
    return found;
}

std::vector<std::string> fileLeaks(const std::string& bytes) {
    // Starts from the printable forms, then adds the binary ones that only a file would hold.
    std::vector<std::string> found = leaks(bytes);
    for (const KeyMaterial* key : {&kKey, &kOtherKey}) {
        if (bytes.find(key->rawBytes()) != std::string::npos) {
            found.push_back("the raw key " + key->packageKeyHex);
        }
    }
    if (bytes.find(kSigningKey.rawSeed()) != std::string::npos) {
        found.push_back("the raw signing seed");
    }
    // Its ASCII start is enough: a widened copy cut short still counts.
    if (bytes.find(utf16le(kPassword.substr(0, 3))) != std::string::npos) {
        found.push_back("the password in UTF-16");
    }
    return found;
}

// Appends a zero byte after each byte, so "ab" becomes "a\0b\0"; this is UTF-16LE only for ASCII
// input.
std::string utf16le(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace tarvik::security
