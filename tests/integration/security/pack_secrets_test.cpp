// The key file's values and a package's password appear in nothing tarvik-pack prints, whatever
// the command and whichever way it fails (unless --show-password asks for the password), and in
// no file it leaves behind in the clear. The real program runs as a separate process, so every
// path to the terminal counts, its entry point's included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package/tea.h"
#include "package_writer.h"
#include "run_program.h"
#include "secrets.h"

namespace tarvik::security {
namespace {

namespace fs = std::filesystem;

const fs::path kPackTool = TARVIK_PACK_EXE;

class PackSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, which is why a mutable string's data() is passed;
        // a failed ASSERT ends SetUp, and the test body then does not run.
        std::string pattern = (fs::temp_directory_path() / "tarvik-secrets-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        scratch = dir / "scratch";
        work = dir / "work";
        fs::create_directories(scratch);
        fs::create_directories(work);
        // Key files go into dir, not work, so the last test's scan of work neither finds these
        // deliberately plain secrets nor counts them.
        key = writeText("tarvik.key", kKey.file());
        otherKey = writeText("other.key", kOtherKey.file());
        signingKey = writeText("vendor.secret", kSigningKey.secretFile());
        // The installation key plus the vendor's public key, so inspect with this file can check a
        // signature.
        signedKey = writeText("signed.key", kKey.file() + "signature-public-key = " + kSigningKey.publicHex() + "\n");
        // Sixteen bytes written with an explicit length as the only segment; writeBytes puts it in
        // work, where it counts among the files the last test expects.
        segment = writeBytes("app.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16));
        package = (work / "fw.gini").string();
        // A failed build here fails SetUp, so no test runs against a package that was never made;
        // its stderr is shown to say why.
        const ProgramRun built = pack({"build", "--key", key, "-o", package, "--title", "Secrets", "--password",
                                       kPassword, "--hid", "1234:abcd", "0x0:" + segment});
        ASSERT_EQ(built.exitCode, 0) << built.err;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Returns the full path as a string, ready to pass as an argument; the temporary ofstream is
    // flushed and closed at the end of the statement.
    std::string writeText(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
    std::string writeBytes(const std::string& name, const std::string& bytes) const {
        std::ofstream(work / name, std::ios::binary) << bytes;
        return (work / name).string();
    }

    // Every call shares scratch, where the runner's capture files are created and removed again on
    // each run.
    ProgramRun pack(const std::vector<std::string>& args) const {
        ProgramRun run = runProgram(kPackTool, args, scratch);
        // The folder's name is random; it is not the program's to keep secret.
        for (std::string* text : {&run.out, &run.err}) {
            // Searches from the start again after each erase and stops once no copy is left;
            // otherwise the random characters could by chance match a short form such as a
            // three-letter tail mask.
            for (std::size_t at; (at = text->find(dir.string())) != std::string::npos;) {
                text->erase(at, dir.string().size());
            }
        }
        return run;
    }

    // dir is the temporary root that TearDown removes; scratch and work are its two subfolders.
    fs::path dir, scratch, work;
    std::string key, otherKey, signingKey, signedKey, segment, package;
};

// Runs every command in the table in order against SetUp's package, and requires each exit code
// and the absence of any secret in both streams.
TEST_F(PackSecrets, NoCommandPrintsTheKeyOrThePassword) {
    const std::string out = (work / "out.gini").string();
    const std::string missing = (dir / "missing").string();
    const auto badKey = [&](const std::string& name, const std::string& text) { return writeText(name, text); };
    // Building blocks for the malformed key files below, each of which changes one line of an
    // otherwise valid file.
    const std::string keyLine = "package-key = " + kKey.packageKeyHex + "\n";
    const std::string maskLine = "tail-mask = " + kKey.tailMask + "\n";
    const std::string rest = "handshake-multiplier = 1\nhandshake-addend = 2\n";

    // A package whose image the upgrade could not read: inspect shows its fields, then fails.
    PackageInfo broken;
    // hasPassword marks the field as present, so a password is among the fields inspect must keep
    // hidden while it fails.
    broken.hasPassword = 1;
    broken.password = u"Vq8\u00B7Zt4-\u5BC6\u78BC";
    broken.image = {0x01, 0x02, 0x03};
    auto brokenBytes = pack::serializePackage(broken);
    // Enciphered with kKey's words, so inspect with the installation's key deciphers it and only
    // then meets the image it cannot read.
    tea::encipher(brokenBytes, kKey.words(), {'Q', 'x', 'j', 0, 0, 0, 0});
    const std::string brokenPackage = writeBytes("broken.gini", std::string(brokenBytes.begin(), brokenBytes.end()));
    const std::string truncated = writeBytes("truncated.gini", readAll(package).substr(0, 5));

    // exitCode is what each case must end with; -2 is not an exit code but the marker the loop
    // below handles.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {"build", {"build", "--key", key, "-o", out, "--password", kPassword, "--hid", "1234:abcd", "0x0:" + segment}, 0},
        {"build without .gini", {"build", "--key", key, "-o", (work / "out.bin").string(), "--password", kPassword,
                                  "--serial", "115200", "0x0:" + segment}, 0},
        {"inspect", {"inspect", "--key", key, package}, 0},
        {"inspect --json", {"inspect", "--key", key, "--json", package}, 0},
        {"inspect with another installation's key", {"inspect", "--key", otherKey, package}, -2},
        {"inspect a package the upgrade cannot read", {"inspect", "--key", key, brokenPackage}, 1},
        {"inspect a truncated package", {"inspect", "--key", key, truncated}, 1},
        {"inspect a missing package", {"inspect", "--key", key, missing}, 1},
        {"segment file missing", {"build", "--key", key, "-o", out, "--password", kPassword, "--hid", "1:2", "0x0:" + missing}, 1},
        {"output folder missing", {"build", "--key", key, "-o", (dir / "no" / "fw.gini").string(), "--password", kPassword,
                                    "--hid", "1:2", "0x0:" + segment}, 1},
        {"bad ids after the password", {"build", "--key", key, "-o", out, "--password", kPassword, "--hid", "zz", "0x0:" + segment}, 2},
        {"password given twice", {"build", "--key", key, "-o", out, "--password", kPassword, "--password=" + kPassword,
                                   "--hid", "1:2", "0x0:" + segment}, 2},
        {"password not UTF-8", {"build", "--key", key, "-o", out, "--password", kPassword + "\xFF", "--hid", "1:2", "0x0:" + segment}, 2},
        {"password too long", {"build", "--key", key, "-o", out, "--password", std::string(20, 'x') + kPassword + std::string(120, 'y'),
                                "--hid", "1:2", "0x0:" + segment}, 2},
        {"password option misspelt", {"build", "--key", key, "-o", out, "--pasword=" + kPassword, "--hid", "1:2", "0x0:" + segment}, 2},
        {"password as a stray argument", {"inspect", "--key", key, package, kPassword}, 2},
        {"key file missing", {"build", "--key", missing, "-o", out, "--hid", "1:2", "0x0:" + segment}, 1},
        {"key one digit too long", {"inspect", "--key", badKey("k1", "package-key = " + kKey.packageKeyHex + "0\n" + maskLine + rest), package}, 1},
        {"key with a stray letter", {"inspect", "--key", badKey("k2", "package-key = " + kKey.packageKeyHex.substr(0, 31) + "g\n" + maskLine + rest), package}, 1},
        {"tail mask of four letters", {"inspect", "--key", badKey("k3", keyLine + "tail-mask = " + kKey.tailMask + "q\n" + rest), package}, 1},
        {"key without a name", {"inspect", "--key", badKey("k4", kKey.packageKeyHex + "\n" + maskLine + rest), package}, 1},
        {"key under a misspelt name", {"inspect", "--key", badKey("k5", "pakage-key = " + kKey.packageKeyHex + "\n" + maskLine + rest), package}, 1},
        {"key given twice", {"inspect", "--key", badKey("k6", keyLine + keyLine + maskLine + rest), package}, 1},
        {"multiplier not a number", {"inspect", "--key", badKey("k7", keyLine + maskLine + "handshake-multiplier = " + std::to_string(kKey.multiplier) + "x\nhandshake-addend = 2\n"), package}, 1},
        {"tail mask missing", {"build", "--key", badKey("k8", keyLine + rest), "-o", out, "--hid", "1:2", "0x0:" + segment}, 1},
        {"build --signing-key", {"build", "--key", key, "-o", out, "--password", kPassword, "--hid", "1:2",
                                  "--signing-key", signingKey, "0x0:" + segment}, 0},
        // Before the inspections with the public key, which then find the package signed.
        {"sign", {"sign", "--signing-key", signingKey, package}, 0},
        {"inspect with the public key", {"inspect", "--key", signedKey, package}, 0},
        {"inspect --json with the public key", {"inspect", "--key", signedKey, "--json", package}, 0},
        {"inspect an unsigned package with the public key", {"inspect", "--key", signedKey, brokenPackage}, 1},
        {"the secret key pasted as the public key",
         {"inspect", "--key", badKey("k9", kKey.file() + "signature-public-key = " + kSigningKey.secretFile()), package}, 1},
        {"the seed pasted as the public key",
         {"inspect", "--key", badKey("k10", kKey.file() + "signature-public-key = " + kSigningKey.seedHex + "\n"), package}, 1},
        {"a damaged signing key", {"sign", "--signing-key", badKey("d.secret", "0" + kSigningKey.secretFile().substr(1)), package}, 1},
        {"a signing key one digit short", {"sign", "--signing-key", badKey("s.secret", kSigningKey.secretFile().substr(1)), package}, 1},
        {"a signing key of the seed alone", {"build", "--key", key, "-o", out, "--hid", "1:2", "--signing-key",
                                             badKey("seed.secret", kSigningKey.seedHex + "\n"), "0x0:" + segment}, 1},
        {"the key file as the signing key", {"sign", "--signing-key", key, package}, 1},
        {"the signing key as the key file", {"inspect", "--key", signingKey, package}, 1},
        {"the signing key as a segment", {"build", "--key", key, "-o", out, "--hid", "1:2", signingKey}, 1},
        {"help", {"--help"}, 0},
    };
    // The cases share out and package, so their order matters: later builds overwrite out, and
    // sign changes package for the inspections after it.
    for (const auto& c : cases) {
        const ProgramRun run = pack(c.args);
        if (c.exitCode == -2) {
            // Deciphered with the wrong key the fields are noise; the tool may show them or refuse.
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << c.name << ": exit " << run.exitCode;
        } else {
            EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        }
        // Comparing against an empty vector makes a failure list the forms that were found, next
        // to the case name and the whole stream.
        EXPECT_EQ(leaks(run.out), std::vector<std::string>{}) << c.name << " printed:\n" << run.out;
        EXPECT_EQ(leaks(run.err), std::vector<std::string>{}) << c.name << " printed:\n" << run.err;
    }
}

// Runs inspect --show-password in plain and JSON form; the password must appear, while every other
// secret stays hidden, since leaks is told to allow only the password.
TEST_F(PackSecrets, ThePasswordIsShownOnlyWhenAskedFor) {
    for (const bool json : {false, true}) {
        std::vector<std::string> args{"inspect", "--key", key, "--show-password", package};
        if (json) {
            args.insert(args.begin() + 1, "--json");
        }
        const ProgramRun run = pack(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find(kPassword), std::string::npos) << run.out;
        EXPECT_EQ(leaks(run.out, true), std::vector<std::string>{}) << run.out;
    }
}

TEST_F(PackSecrets, NoFileLeftBehindHoldsThemInTheClear) {
    // Also after a failed build: nothing half-written stays beside the target.
    (void)pack({"build", "--key", key, "-o", (work / "fw3.gini").string(), "--password", kPassword, "--hid", "1:2",
                "0x0:" + (dir / "missing").string()});
    // A signed build, so the scan also covers the signature file the tool writes.
    ASSERT_EQ(pack({"build", "--key", key, "-o", (work / "fw4.gini").string(), "--password", kPassword, "--hid", "1:2",
                    "--signing-key", signingKey, "0x0:" + segment})
                  .exitCode,
              0);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        const std::string bytes = readAll(entry.path());
        EXPECT_EQ(fileLeaks(bytes), std::vector<std::string>{}) << entry.path();
        // A leftover .partial file fails the test even when it holds no secret.
        EXPECT_NE(entry.path().extension(), ".partial") << "a half-written file stayed";
    }
    // fw.gini from SetUp, fw4.gini, its signature and app.bin; any file from the failed fw3 build
    // raises the count.
    EXPECT_EQ(files, 4) << "two packages, one signature and the one segment";
}

}  // namespace
}  // namespace tarvik::security
