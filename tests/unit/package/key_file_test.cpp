/*
 * Tests the key file reader. parseKeyFile turns "name = value" text into an InstallationKey, or
 * fills an error string and returns empty; loadKeyFile does the same for a path; loadKeyForPackage
 * chooses between the installation's key file and one beside a package. The text cases check each
 * accepted setting, each kind of rejection, and that errors name a line but never repeat a value.
 * The file cases write into temporary folders and check whose cipher values and public keys come
 * back.
 */
#include "package/key_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// Covers the syntax the parser tolerates: a leading UTF-8 byte-order mark, CRLF and LF endings, a
// blank line, a whole-line and a trailing '#' comment, leading spaces, '=' with or without spaces,
// mixed-case hex, a 0x-prefixed and a plain decimal number, and no newline after the last line.
const char* const kValid =
    "\xEF\xBB\xBF# installation key\r\n"
    "package-key = 00112233445566778899AABBccddeeff   # trailing comment\r\n"
    "\r\n"
    "  tail-mask=abc\n"
    "handshake-multiplier = 0x1234\n"
    "handshake-addend = 65535";

TEST(KeyFile, ParsesTheFourSettings) {
    std::string error;
    const auto key = parseKeyFile(kValid, error);
    ASSERT_TRUE(key) << error;
    // The 32 hex digits are read as 16 bytes and packed four to a word, lowest byte first. So
    // "00112233" becomes 0x33221100, and the mixed-case "8899AABB" and "ccddeeff" give 0xBBAA9988
    // and 0xFFEEDDCC.
    EXPECT_EQ(key->packageKey, (std::array<std::uint32_t, 4>{0x33221100, 0x77665544, 0xBBAA9988, 0xFFEEDDCC}));
    // The three letters fill the first three of seven bytes, and the other four stay zero.
    EXPECT_EQ(key->tailMask, (std::array<std::uint8_t, 7>{'a', 'b', 'c', 0, 0, 0, 0}));
    EXPECT_EQ(key->handshakeMultiplier, 0x1234);
    // 65535 is the largest value a 16-bit setting accepts; the case list below shows that 65536 is
    // refused.
    EXPECT_EQ(key->handshakeAddend, 65535);
}

TEST(KeyFile, ErrorsNameTheLineAndNeverTheValue) {
    // Each case either replaces the line at index `replace` or appends a fifth line. The expected
    // error line is therefore that index plus one, or 5 when the line is appended.
    const std::string good[] = {"package-key = 00112233445566778899aabbccddeeff", "tail-mask = abc",
                                "handshake-multiplier = 0x1234", "handshake-addend = 0x5678"};
    struct Case {
        int replace;  // index into `good`, or -1 to append the line
        std::string line;
        std::string expected;
    };
    // The rows cover hex of the wrong length or with non-hex characters, letters mixed with digits
    // or absent, numbers past 16 bits in hex or decimal, a bare 0x and a minus sign, a line
    // without '=', an unknown name, a repeated setting and malformed public keys. The last row
    // comments a setting out, so its error is a missing setting with no line number.
    const Case cases[] = {
        {0, "package-key = 00112233445566778899aabbccddeeSECRET", "line 1: package-key must be 32 hex digits"},
        {0, "package-key = 00112233445566778899aabbccddee", "line 1: package-key must be 32 hex digits"},
        {0, "package-key = 00112233445566778899aabbccddeeff00", "line 1: package-key must be 32 hex digits"},
        {1, "tail-mask = aXbSECRET", "line 2: tail-mask must be three ASCII letters"},
        {1, "tail-mask = a1c", "line 2: tail-mask must be three ASCII letters"},
        {1, "tail-mask = ", "line 2: tail-mask must be three ASCII letters"},
        {2, "handshake-multiplier = 0x12345", "line 3: handshake-multiplier must be a 16-bit number"},
        {2, "handshake-multiplier = 65536", "line 3: handshake-multiplier must be a 16-bit number"},
        {3, "handshake-addend = 0x", "line 4: handshake-addend must be a 16-bit number"},
        {3, "handshake-addend = -1", "line 4: handshake-addend must be a 16-bit number"},
        {-1, "00112233445566778899aabbccddeeff", "line 5: expected name = value"},
        {-1, "packagekey = SECRET", "line 5: unknown name"},
        {-1, "tail-mask = xyz", "line 5: tail-mask is given a second time"},
        {-1, "signature-public-key = " + std::string(62, 'a'), "line 5: signature-public-key must be 64 hex digits"},
        {-1, "signature-public-key = " + std::string(63, 'a') + "g", "line 5: signature-public-key must be 64 hex"},
        {-1, "signature-public-key = " + std::string(66, 'a'), "line 5: signature-public-key must be 64 hex digits"},
        {1, "# tail-mask = abc", "tail-mask is missing"},
    };
    for (const auto& c : cases) {
        std::string text;
        for (int i = 0; i < 4; ++i) text += (i == c.replace ? c.line : good[i]) + "\n";
        if (c.replace < 0) text += c.line + "\n";
        std::string error;
        EXPECT_FALSE(parseKeyFile(text, error)) << c.line;
        // rfind at position 0 is a starts-with test, so the real message may go on after the
        // expected prefix.
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.line << " -> " << error;
        // The marker appears only in rejected values, so finding it would mean the message quotes
        // input. "0011" starts the valid package-key line that every case carries.
        EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
        EXPECT_EQ(error.find("0011"), std::string::npos) << error;
    }
}

TEST(KeyFile, PublicKeysAreOptionalAndMayRepeat) {
    const std::string base = "package-key = 00112233445566778899aabbccddeeff\ntail-mask = abc\n"
                             "handshake-multiplier = 1\nhandshake-addend = 2\n";
    std::string error;
    const auto without = parseKeyFile(base, error);
    ASSERT_TRUE(without) << error;
    EXPECT_TRUE(without->signaturePublicKeys.empty());

    // 64 hex digits: "00", then 30 bytes of "ff", then "A1". So byte 0 is 0x00, byte 1 is 0xFF and
    // byte 31 is 0xA1.
    const std::string oldKey = "00" + std::string(60, 'f') + "A1";
    const std::string newKey = "7e" + std::string(62, '0');
    // Keys sit before and after the other settings, one with a trailing comment and one without
    // spaces around '='. They come back in file order.
    const auto with = parseKeyFile("signature-public-key = " + oldKey + "  # old\n" + base +
                                       "signature-public-key=" + newKey + "\n",
                                   error);
    ASSERT_TRUE(with) << error;
    ASSERT_EQ(with->signaturePublicKeys.size(), 2u);
    EXPECT_EQ(with->signaturePublicKeys[0][0], 0x00);
    EXPECT_EQ(with->signaturePublicKeys[0][1], 0xFF);
    EXPECT_EQ(with->signaturePublicKeys[0][31], 0xA1);
    // Brace initialisation sets byte 0 to 0x7e and zeroes the rest, which matches "7e" followed by
    // 62 zeros.
    EXPECT_EQ(with->signaturePublicKeys[1], (SigningPublicKey{0x7e}));
}

TEST(KeyFile, EmptyTextLacksEverySetting) {
    std::string error;
    EXPECT_FALSE(parseKeyFile("", error));
    // With no lines at all, package-key is reported first and without a line number.
    EXPECT_EQ(error, "package-key is missing");
}

TEST(KeyFile, LoadsTheTestFixtureAndReportsAMissingFile) {
    std::string error;
    // TARVIK_TEST_KEY_FILE is the fixture path supplied by the build.
    const auto key = loadKeyFile(TARVIK_TEST_KEY_FILE, error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(key->packageKey[3], 0x8F0E0D0Cu);
    // 4660 is 0x1234.
    EXPECT_EQ(key->handshakeAddend, 4660);

    const auto missing = std::filesystem::path(TARVIK_TEST_KEY_FILE).parent_path() / "absent.key";
    EXPECT_FALSE(loadKeyFile(missing, error));
    // The message holds the file name followed by "not found".
    EXPECT_NE(error.find("absent.key not found"), std::string::npos) << error;

    // A folder exists at this path but is refused because it is not a regular file.
    EXPECT_FALSE(loadKeyFile(std::filesystem::path(TARVIK_TEST_KEY_FILE).parent_path(), error));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}

// Trust is the installation's: a key file beside a package supplies the cipher and handshake
// values only to an installation without public keys, and never public keys of its own.
TEST(KeyFile, APackagesOwnKeyFileDeciphersOnlyForAnInstallationWithoutPublicKeys) {
    // Two random numbers make the temporary folder name unique per run.
    std::random_device random;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tarvik-key-for-package-" + std::to_string(random()) + "-" + std::to_string(random()));
    const auto installation = dir / "installation" / kKeyFileName;
    const auto package = dir / "downloads" / "fw.gini";
    // 64 'a' digits make every byte 0xAA, which is the vendorsKey built below. The 'b' key on the
    // next line must never reach a result.
    const std::string vendorsLine = "signature-public-key = " + std::string(64, 'a') + "\n";
    const std::string attackersLine = "signature-public-key = " + std::string(64, 'b') + "\n";
    // Its multiplier 7 differs from kValid's 0x1234, so handshakeMultiplier shows whose file
    // supplied the cipher and handshake values.
    const std::string packagesOwn =
        "package-key = ffeeddccbbaa99887766554433221100\ntail-mask = Own\nhandshake-multiplier = 7\n"
        "handshake-addend = 8\n";
    const SigningPublicKey vendorsKey = [] {
        SigningPublicKey key{};
        key.fill(0xAA);
        return key;
    }();
    const std::optional<std::string> none;
    // Reading the rows: an installation that names a public key always uses its own values and
    // keys and ignores the package's file, even a broken one. An installation with no keys, or
    // with no key file, takes the package's values but none of its keys. A broken file that does
    // get read fails the load.
    const struct {
        const char* what;
        std::optional<std::string> installation;
        std::optional<std::string> beside;
        bool loads;
        std::uint16_t multiplier;  // whose cipher and handshake values
        bool vendorsKeyRequired;
    } rows[] = {
        {"the installation's alone", std::string(kValid) + "\n" + vendorsLine, none, true, 0x1234, true},
        {"the package's own in a signed installation", std::string(kValid) + "\n" + vendorsLine, packagesOwn, true,
         0x1234, true},
        {"the package's own, with the attacker's key", std::string(kValid) + "\n" + vendorsLine,
         packagesOwn + attackersLine, true, 0x1234, true},
        {"the package's own, in an installation without keys", std::string(kValid), packagesOwn + attackersLine, true,
         7, false},
        {"the package's own, in an installation without a key file", none, packagesOwn + attackersLine, true, 7, false},
        {"no key file at all", none, none, false, 0, false},
        {"a broken key file of the installation", std::string("not a key\n"), packagesOwn, false, 0, false},
        {"a broken key file beside the package", std::string(kValid), std::string("x\n"), false, 0, false},
        // A signed installation does not read it at all.
        {"a broken key file beside the package of a signed installation", std::string(kValid) + "\n" + vendorsLine,
         std::string("x\n"), true, 0x1234, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from empty folders, so no file from an earlier row is seen.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(installation.parent_path());
        std::filesystem::create_directories(package.parent_path());
        if (row.installation) std::ofstream(installation, std::ios::binary) << *row.installation;
        // The package's key file goes into the package's own folder, under the same name as the
        // installation's.
        if (row.beside) std::ofstream(package.parent_path() / kKeyFileName, std::ios::binary) << *row.beside;
        std::string error;
        const auto key = loadKeyForPackage(installation, package, error);
        ASSERT_EQ(key.has_value(), row.loads) << error;
        if (!key) {
            // A refusal must always come with an explanation.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(key->handshakeMultiplier, row.multiplier);
        // The list is either exactly the vendor's key from the installation or empty, so the 'b'
        // key never gets through.
        EXPECT_EQ(key->signaturePublicKeys,
                  row.vendorsKeyRequired ? std::vector<SigningPublicKey>{vendorsKey} : std::vector<SigningPublicKey>{});
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik
