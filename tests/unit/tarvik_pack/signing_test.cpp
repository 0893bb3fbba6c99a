// keygen, sign, build --signing-key and the signature in inspect, as a vendor uses them.
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "cli.h"
#include "package/signature.h"

namespace tarvik::pack {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string, not an
// error.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `digits` lowercase hex digits and a newline (GoogleTest's regular expressions on Windows know no
// character classes).
bool isHexLine(const std::string& text, std::size_t digits) {
    // Needs exactly digits + 1 characters with the newline last, so a CRLF ending or uppercase
    // digits fail: 128 digits means a 129-character file.
    return text.size() == digits + 1 && text.back() == '\n' &&
           std::all_of(text.begin(), text.end() - 1, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each test gets a fresh temporary directory holding app.bin and a key pair named vendor. out and
// err hold what the last run printed.
class PackSigning : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init returns 1 when already initialised, so any value from 0 up is success;
        // verifies needs it before its libsodium calls.
        ASSERT_GE(sodium_init(), 0);
        std::random_device rd;
        // Two random numbers keep concurrent or leftover runs apart; create_directory returns
        // false for an existing directory, so a collision fails the next assertion.
        dir = fs::temp_directory_path() / ("tarvik-signing-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directory(dir));
        // 200 bytes of 0x42 serve as the firmware data for every build.
        std::ofstream(dir / "app.bin", std::ios::binary) << std::string(200, '\x42');
        // keygen -o NAME writes NAME.secret and NAME.public, the files the tests below read.
        ASSERT_EQ(run({"keygen", "-o", path("vendor")}), kExitOk) << err.str();
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Both streams are emptied first so each check sees only this run's output; the result is the
    // tool's exit code.
    int run(std::vector<std::string> args) {
        out.str({});
        err.str({});
        return runPackTool(args, out, err);
    }

    // The extra options go before the positional segment argument, which always places app.bin at
    // 0x0800.
    std::vector<std::string> build(const std::string& output, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"build", "--key", TARVIK_TEST_KEY_FILE, "-o", path(output), "--hid", "1234:5678"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("0x0800:" + path("app.bin"));
        return args;
    }

    // The test key file with the public keys of `names` (files NAME.public) added.
    std::string keyFileWith(const std::vector<std::string>& names) const {
        std::string text = readAll(TARVIK_TEST_KEY_FILE);
        // Each public file already ends in a newline, so every appended key stays on its own line;
        // signed.key is rewritten on each call.
        for (const auto& name : names) text += "signature-public-key = " + readAll(dir / (name + ".public"));
        std::ofstream(dir / "signed.key") << text;
        return path("signed.key");
    }

    // Checks the .sig file apart from the tool, with libsodium's detached verification over the
    // whole package file. A public key that is not exactly key-sized hex, or a signature of the
    // wrong size, counts as not verifying.
    bool verifies(const std::string& package, const std::string& publicName) const {
        const std::string signature = readAll(path(package) + ".sig");
        const std::string message = readAll(path(package));
        SigningPublicKey key{};
        std::size_t length = 0;
        const std::string hex = readAll(dir / (publicName + ".public"));
        // The newline at the end of the public file is passed as ignored so it does not stop the
        // conversion.
        if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), "\n", &length, nullptr) != 0 ||
            length != key.size() || signature.size() != crypto_sign_BYTES) {
            return false;
        }
        return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                           key.data()) == 0;
    }

    fs::path dir;
    std::ostringstream out, err;
};

// The secret is 64 bytes as 128 hex digits and the public key 32 bytes as 64 digits.
TEST_F(PackSigning, KeygenKeepsTheSecretToItsOwnerAndOutOfEveryOutput) {
    const std::string secret = readAll(dir / "vendor.secret");
    const std::string publicKey = readAll(dir / "vendor.public");
    EXPECT_TRUE(isHexLine(secret, 128)) << secret;
    EXPECT_TRUE(isHexLine(publicKey, 64)) << publicKey;
    // The secret file ends with the public key; its seed, the first half, is the secret.
    EXPECT_EQ(secret.substr(64, 64), publicKey.substr(0, 64));
#ifdef _WIN32
    // Made with an access list of the one user who made it, protected from the folder's entries
    // (which may give every user access). Wine keeps no access list; it answers with one made of
    // the Unix mode, where SYSTEM always appears: nobody else may appear in either.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL acl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW((dir / "vendor.secret").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &acl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(acl, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // TOKEN_USER points into its own buffer, so it is fetched into 512 bytes of uint64 storage,
    // which keeps the structure aligned.
    std::vector<std::uint64_t> user(64);
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size() * 8), &size));
    CloseHandle(token);
    const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    bool selfAllowed = false;
    // Only access-allowed entries are checked. Each must name this user or LocalSystem, and this
    // user must appear at least once.
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        // The SID is stored inline from SidStart on, so its address is the SID.
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        selfAllowed = selfAllowed || EqualSid(sid, self);
        EXPECT_TRUE(EqualSid(sid, self) || IsWellKnownSid(sid, WinLocalSystemSid)) << "entry " << i;
    }
    EXPECT_TRUE(selfAllowed);
    LocalFree(descriptor);
#else
    struct stat info {};
    ASSERT_EQ(::stat(path("vendor.secret").c_str(), &info), 0);
    // Only the owner may read and write the secret on POSIX systems.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

    // keygen prints the public key in key-file format, while the seed in the first 64 digits of
    // the secret shows up in neither stream.
    ASSERT_EQ(run({"keygen", "-o", path("again")}), kExitOk);
    EXPECT_THAT(out.str(), HasSubstr("signature-public-key = " + readAll(dir / "again.public").substr(0, 64)));
    EXPECT_THAT(out.str() + err.str(), ::testing::Not(HasSubstr(readAll(dir / "again.secret").substr(0, 64))));

    // A key pair is never overwritten, neither half of it.
    EXPECT_EQ(run({"keygen", "-o", path("vendor")}), kExitFailure);
    EXPECT_THAT(err.str(), HasSubstr("vendor.secret exists already"));
    // With only again.public left, keygen still refuses and writes no new secret, so the existence
    // check comes before either file is written.
    fs::remove(dir / "again.secret");
    EXPECT_EQ(run({"keygen", "-o", path("again")}), kExitFailure);
    EXPECT_THAT(err.str(), HasSubstr("again.public exists already"));
    EXPECT_FALSE(fs::exists(dir / "again.secret"));
    EXPECT_EQ(readAll(dir / "vendor.secret"), secret);
}

TEST_F(PackSigning, BuildAndSignSignTheStoredPackageThatInspectThenAccepts) {
    // Signing during build writes NAME.sig beside the package and reports it on stdout.
    ASSERT_EQ(run(build("fw.gini", {"--signing-key", path("vendor.secret")})), kExitOk) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("wrote " + path("fw.gini.sig") + "\n"));
    EXPECT_TRUE(verifies("fw.gini", "vendor"));
    const std::string built = readAll(path("fw.gini.sig"));

    ASSERT_EQ(run({"sign", "--signing-key", path("vendor.secret"), path("fw.gini")}), kExitOk) << err.str();
    EXPECT_EQ(out.str(), "wrote " + path("fw.gini.sig") + "\n");
    // Signing the same bytes again with the same key gives the same signature bytes here.
    EXPECT_EQ(readAll(path("fw.gini.sig")), built) << "the same key signs the same bytes alike";

    // The key file gains the vendor public key, so inspect can check the signature. Without any
    // such key, at 324, JSON reports it as unchecked while still succeeding.
    const std::string signedKey = keyFileWith({"vendor"});
    ASSERT_EQ(run({"inspect", "--key", signedKey, path("fw.gini")}), kExitOk) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("signature       valid (by a public key of the key file)\n"));
    ASSERT_EQ(run({"inspect", "--key", TARVIK_TEST_KEY_FILE, "--json", path("fw.gini")}), kExitOk) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("\"signature\":\"unchecked\""));

    // Rebuilt without signing, the old signature no longer matches: the tool says so, and
    // inspect shows the fields but fails as Tarvik would refuse the package.
    ASSERT_EQ(run(build("fw.gini", {"--title", "changed"})), kExitOk) << err.str();
    EXPECT_THAT(err.str(), HasSubstr("fw.gini.sig belongs to the package this one replaced"));
    EXPECT_EQ(run({"inspect", "--key", signedKey, path("fw.gini")}), kExitFailure);
    EXPECT_THAT(out.str(), HasSubstr("title           changed\n"));
    EXPECT_THAT(out.str(), HasSubstr("signature       NOT VALID for the key file's public keys\n"));
    EXPECT_EQ(err.str(), "tarvik-pack: " + path("fw.gini") + ": signature not valid: the package was changed after "
                                                              "signing, or signed by a key the key file does not name\n");
    // Without the .sig file the state is "missing", and inspect fails and names the expected path.
    fs::remove(path("fw.gini.sig"));
    EXPECT_EQ(run({"inspect", "--key", signedKey, "--json", path("fw.gini")}), kExitFailure);
    EXPECT_THAT(out.str(), HasSubstr("\"signature\":\"missing\""));
    EXPECT_THAT(err.str(), HasSubstr("signature missing: no " + path("fw.gini.sig")));
}

#ifndef _WIN32
// inspect shows the fields and the signature state of one read of the package: read twice, a
// package replaced in between would show one package's fields beside another's signature state.
TEST_F(PackSigning, InspectReadsThePackageOnce) {
    ASSERT_EQ(run(build("fw.gini", {"--signing-key", path("vendor.secret")})), kExitOk) << err.str();
    const std::string signedKey = keyFileWith({"vendor"});
    // The watch is non-blocking, so the read loop below ends once the queued events are drained
    // instead of waiting.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is added after build and keyFileWith, so only opens made during inspect are
    // counted.
    ASSERT_GE(inotify_add_watch(watch, path("fw.gini").c_str(), IN_OPEN), 0);
    EXPECT_EQ(run({"inspect", "--key", signedKey, path("fw.gini")}), kExitOk) << err.str();
    EXPECT_THAT(out.str(), HasSubstr("signature       valid"));
    std::size_t opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t length; (length = ::read(watch, events, sizeof events)) > 0;) {
        // Events vary in length, a header plus event.len name bytes; memcpy copies each header out
        // of the byte buffer before its fields are read.
        for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
            inotify_event event{};
            std::memcpy(&event, events + at, sizeof event);
            opens += (event.mask & IN_OPEN) != 0 ? 1 : 0;
            at += sizeof event + event.len;
        }
    }
    ::close(watch);
    // A second open would mean inspect read the package twice.
    EXPECT_EQ(opens, 1u);
}
#endif

TEST_F(PackSigning, AKeyThatCannotSignLeavesNothingBehind) {
    // One hex digit short of the 128 a secret needs.
    std::ofstream(dir / "short.secret") << readAll(dir / "vendor.secret").substr(0, 127) << "\n";
    std::string damaged = readAll(dir / "vendor.secret");
    damaged[3] = damaged[3] == '0' ? '1' : '0';  // the seed no longer makes the public key beside it
    std::ofstream(dir / "damaged.secret") << damaged;
    struct Case {
        std::string keyFile;
        std::string message;
    };
    // A public file, a truncated secret, a secret whose halves disagree, and a missing file: each
    // must fail before anything is written.
    const Case cases[] = {
        {path("vendor.public"), "is not a secret key file"},
        {path("short.secret"), "is not a secret key file"},
        {path("damaged.secret"), "is not a secret key file"},
        {path("absent.secret"), "absent.secret not found"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(build("fw.gini", {"--signing-key", c.keyFile})), kExitFailure) << c.keyFile;
        EXPECT_THAT(err.str(), HasSubstr(c.message));
        // A failed signing build removes or never writes the package, even though the build itself
        // could have succeeded.
        EXPECT_FALSE(fs::exists(path("fw.gini"))) << "no unsigned package where a signed one was asked for";
        EXPECT_FALSE(fs::exists(path("fw.gini.sig")));
    }
    // An unsigned package now exists, so sign is tested against the same bad keys.
    ASSERT_EQ(run(build("fw.gini")), kExitOk);
    for (const Case& c : cases) {
        EXPECT_EQ(run({"sign", "--signing-key", c.keyFile, path("fw.gini")}), kExitFailure) << c.keyFile;
        EXPECT_THAT(err.str(), HasSubstr(c.message));
        // The error text must not repeat the key's contents.
        EXPECT_THAT(err.str(), ::testing::Not(HasSubstr(damaged.substr(0, 16))));
        EXPECT_FALSE(fs::exists(path("fw.gini.sig")));
    }
    // A missing package is reported by name as a failure, while missing arguments below give the
    // usage exit code.
    EXPECT_EQ(run({"sign", "--signing-key", path("vendor.secret"), path("absent.gini")}), kExitFailure);
    EXPECT_THAT(err.str(), HasSubstr("absent.gini not found"));
    EXPECT_EQ(run({"sign", path("fw.gini")}), kExitUsage);
    EXPECT_THAT(err.str(), HasSubstr("--signing-key NAME.secret is required"));
    EXPECT_EQ(run({"sign", "--signing-key", path("vendor.secret")}), kExitUsage);
    EXPECT_EQ(run({"keygen"}), kExitUsage);
    EXPECT_THAT(err.str(), HasSubstr("-o NAME is required"));
    // keygen takes no positional arguments.
    EXPECT_EQ(run({"keygen", "-o", path("x"), "extra"}), kExitUsage);
}

}  // namespace
}  // namespace tarvik::pack
