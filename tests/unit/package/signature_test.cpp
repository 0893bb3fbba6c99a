/*
 * Tests detached package signatures made with libsodium's crypto_sign. checkPackageSignature reads
 * the file that signatureFileFor names beside a package, checks it over the package's stored,
 * enciphered bytes against the installation key's public keys, and reports a SignatureCheck state.
 * The loaders refuse a package whose check fails when any public key is listed, and skip the check
 * when none is. Each fixture generates fresh key pairs and writes packages into a new temporary
 * folder.
 */
#include "package/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "package/key_file.h"
#include "package/package.h"
#include "package/tea.h"

namespace tarvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct KeyPair {
    SigningPublicKey publicKey{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

    // Each instance generates a fresh random key pair, so every fixture gets new keys.
    KeyPair() { crypto_sign_keypair(publicKey.data(), secret.data()); }
    // Signs exactly the bytes given and returns a detached signature.
    PackageSignature sign(const Bytes& message) const {
        PackageSignature signature{};
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
        return signature;
    }
};

// Reads the fixture key file. EXPECT is used rather than ASSERT, since ASSERT cannot be used in a
// function that returns a value, and an empty key comes back on failure.
InstallationKey testKey() {
    std::string error;
    auto key = loadKeyFile(TARVIK_TEST_KEY_FILE, error);
    EXPECT_TRUE(key) << error;
    return key.value_or(InstallationKey{});
}

// An enciphered package as the producer writes it: title "Signed", a HID link, `image`.
Bytes storedPackage(std::uint8_t fill) {
    // Texts, no password, HID 1234:5678, size 8, checksum 0, one segment of 8 bytes at 0x0800.
    Bytes plain{12,   'S',  0,    'i',  0,    'g',  0,    'n',  0,    'e',  0,    'd',  0,    0,    0, 0, 0x34,
                0x12, 0x78, 0x56, 8,    0,    0,    0,    0,    0,    0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
                fill, fill, fill, fill, fill, fill, fill, fill};
    const InstallationKey key = testKey();
    // Enciphered with the fixture key so that the loaders decipher it back; signatures cover these
    // stored bytes.
    tea::encipher(plain, key.packageKey, key.tailMask);
    return plain;
}

Bytes signatureBytes(const PackageSignature& signature) { return Bytes(signature.begin(), signature.end()); }

class SignedPackage : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init returns a negative value only on failure; 1 means it had already run.
        ASSERT_GE(sodium_init(), 0);
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() /
              ("tarvik-signature-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        ASSERT_TRUE(std::filesystem::create_directory(dir));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::filesystem::path& path, const Bytes& bytes) const {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path dir;
    const KeyPair vendor;     // the key the key file names
    const KeyPair rotated;    // the vendor's next key, named beside the first during a rotation
    const KeyPair stranger;   // a key the key file does not name
};

// The tool loads a package only with a valid signature by a key its key file names, and exactly as
// before when the key file names none.
TEST_F(SignedPackage, LoadsOnlyWhatAKeyOfTheKeyFileSigned) {
    const Bytes package = storedPackage(0xA5);
    // Any change to the package or the signature after signing, or a key the key file does not
    // list, gives "signature not valid". Either listed key is accepted during a rotation. A
    // signature file of the wrong length, including an empty or doubled one, gives a "signature
    // file" error. With no public key, the signature file is not looked at at all.
    const struct Row {
        const char* what;
        std::vector<const KeyPair*> keyFile;
        std::function<void(Bytes& package, Bytes& signature)> change;  // after signing with `vendor`
        bool noSignatureFile;
        const char* error;  // empty when the package loads
    } rows[] = {
        {"signed and valid", {&vendor}, {}, false, ""},
        {"one byte of the package flipped", {&vendor}, [](Bytes& p, Bytes&) { p[p.size() / 2] ^= 0x01; }, false,
         "signature not valid"},
        {"the package's last byte flipped", {&vendor}, [](Bytes& p, Bytes&) { p.back() ^= 0x80; }, false,
         "signature not valid"},
        {"one byte of the signature flipped", {&vendor}, [](Bytes&, Bytes& s) { s[10] ^= 0x01; }, false,
         "signature not valid"},
        {"the signature of another package", {&vendor},
         [this](Bytes&, Bytes& s) { s = signatureBytes(vendor.sign(storedPackage(0x5A))); }, false,
         "signature not valid"},
        {"signed by a key the key file does not name", {&vendor, &rotated},
         [this](Bytes& p, Bytes& s) { s = signatureBytes(stranger.sign(p)); }, false, "signature not valid"},
        {"no signature file", {&vendor}, {}, true, "signature missing"},
        {"old and new key: signed with the old", {&vendor, &rotated}, {}, false, ""},
        {"old and new key: signed with the new", {&vendor, &rotated},
         [this](Bytes& p, Bytes& s) { s = signatureBytes(rotated.sign(p)); }, false, ""},
        {"no public key: unsigned loads as before", {}, {}, true, ""},
        {"no public key: a bad signature is not looked at", {}, [](Bytes&, Bytes& s) { s.resize(3); }, false, ""},
        {"signature file truncated", {&vendor}, [](Bytes&, Bytes& s) { s.pop_back(); }, false,
         "signature file"},
        {"signature file oversized", {&vendor}, [](Bytes&, Bytes& s) { s.push_back(0); }, false, "signature file"},
        {"signature file empty", {&vendor}, [](Bytes&, Bytes& s) { s.clear(); }, false, "signature file"},
        {"signature twice over", {&vendor}, [](Bytes&, Bytes& s) { s.insert(s.end(), s.begin(), s.end()); }, false,
         "signature file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bytes = package;
        // Every row first gets the vendor's valid signature of the unchanged package, and then
        // `change` damages or replaces either of them.
        Bytes signature = signatureBytes(vendor.sign(bytes));
        if (row.change) row.change(bytes, signature);
        // Rows without a signature file write none, so the previous row's file has to be removed.
        std::filesystem::remove(dir / "fw.gini.sig");
        write(dir / "fw.gini", bytes);
        if (!row.noSignatureFile) write(dir / "fw.gini.sig", signature);

        InstallationKey key = testKey();
        // The row's public keys go onto a copy of the fixture key; an empty list means no
        // signature is required.
        for (const KeyPair* pair : row.keyFile) key.signaturePublicKeys.push_back(pair->publicKey);
        PackageInfo info;
        std::string error;
        // Through the directory, as the window finds it: the signature beside it is never taken
        // for the package, whatever order the directory lists them in.
        const bool loaded = loadPackage(dir, key, info, &error);
        // An empty expected error marks a row that must load.
        if (*row.error == '\0') {
            EXPECT_TRUE(loaded) << error;
            EXPECT_EQ(info.title, u"Signed");
        } else {
            EXPECT_FALSE(loaded);
            // The error starts with "package", the package path and a colon, followed by the
            // reason.
            EXPECT_THAT(error, ::testing::StartsWith("package " + (dir / "fw.gini").string() + ": " + row.error));
            EXPECT_EQ(info.title, u"") << "nothing of a refused package is read";
        }
    }
}

TEST_F(SignedPackage, ASignatureThatCannotBeReadIsRefused) {
    const Bytes package = storedPackage(1);
    write(dir / "fw.gini", package);
    // A folder at the signature path exists but cannot be read as a file.
    std::filesystem::create_directory(dir / "fw.gini.sig");
    InstallationKey key = testKey();
    key.signaturePublicKeys.push_back(vendor.publicKey);
    PackageInfo info;
    std::string error;
    EXPECT_FALSE(loadPackageFile(dir / "fw.gini", key, info, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("signature file " + (dir / "fw.gini.sig").string() + " cannot be read"));
    // The check works on the bytes in memory and reports Unreadable for the same folder.
    EXPECT_EQ(checkPackageSignature(dir / "fw.gini", package, key.signaturePublicKeys), SignatureCheck::Unreadable);
}

TEST_F(SignedPackage, TheCheckReportsEachStateOfTheSignatureFile) {
    const Bytes package = storedPackage(2);
    const SigningPublicKey keys[] = {vendor.publicKey};
    const auto file = dir / "p.gini";
    // No signature file has been written yet.
    EXPECT_EQ(checkPackageSignature(file, package, keys), SignatureCheck::Missing);
    write(signatureFileFor(file), signatureBytes(vendor.sign(package)));
    EXPECT_EQ(checkPackageSignature(file, package, keys), SignatureCheck::Valid);
    // With no keys, the result is Unchecked even though a valid file is present.
    EXPECT_EQ(checkPackageSignature(file, package, {}), SignatureCheck::Unchecked);
    write(signatureFileFor(file), signatureBytes(stranger.sign(package)));
    EXPECT_EQ(checkPackageSignature(file, package, keys), SignatureCheck::NotValid);
    // 65 zero bytes are one more than a signature holds, so the file is Malformed rather than
    // NotValid.
    write(signatureFileFor(file), Bytes(65));
    EXPECT_EQ(checkPackageSignature(file, package, keys), SignatureCheck::Malformed);
    // ".sig" is appended to the whole file name, not put in place of ".gini".
    EXPECT_EQ(signatureFileFor("a/b.gini"), std::filesystem::path("a/b.gini.sig"));
}

}  // namespace
}  // namespace tarvik
