/*
 * Drives the pack tool's command line in-process through runPackTool, capturing its output and
 * error streams, and checks exit codes, messages and the files written. Each test gets a fresh
 * temporary directory, made in SetUp and removed in TearDown. Built packages are read back with
 * the test key file through loadPackageFile, so the tests check what a package holds rather than
 * its enciphered bytes. The tests cover building HID and serial packages from binary and HEX
 * segments, inspecting them as text or JSON, usage and runtime failures, and the boot loader
 * header made from a package.
 */
#include "cli.h"
#include "image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "package/key_file.h"
#include "package/package.h"
#include "package/tea.h"

namespace tarvik::pack {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// Both paths are compile definitions from the build.
const std::string kKey = TARVIK_TEST_KEY_FILE;
const std::string kFixtures = TARVIK_PACK_FIXTURES;

class PackTool : public ::testing::Test {
protected:
    // Two random numbers name the directory so that separate runs do not share it.
    // create_directory returns false if the directory already exists, which fails the test instead
    // of reusing old files.
    void SetUp() override {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("tarvik-pack-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
    }
    // The error_code overload keeps cleanup from throwing.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string writeFile(const std::string& name, const Bytes& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

    // Empties both streams so that each check sees only this run's output.
    int run(std::vector<std::string> args) {
        out_.str({});
        err_.str({});
        return runPackTool(args, out_, err_);
    }

    // Loads the key file, then the package with that key. Either failure is reported with the
    // loader's message.
    PackageInfo load(const std::string& file) {
        std::string error;
        const auto key = loadKeyFile(kKey, error);
        EXPECT_TRUE(key) << error;
        PackageInfo info;
        EXPECT_TRUE(loadPackageFile(file, *key, info, &error)) << error;
        return info;
    }

    std::filesystem::path dir_;
    std::ostringstream out_, err_;
};

TEST_F(PackTool, HidPackageFromBinaryAndHexSegmentsLoadsWithEveryField) {
    const auto app = writeFile("app.bin", Bytes{1, 2, 3, 4, 5});
    const auto out = path("fw.gini");
    ASSERT_EQ(run({"build", "--key", kKey, "-o", out, "--title", "Tarvik \u56FA\u4EF6", "--chip=TV-100", "--password",
                   "s3cret", "--hid", "0x1234:abcd", "0x4000:" + app, kFixtures + "/sample.hex"}),
              kExitOk)
        << err_.str();
    EXPECT_EQ(err_.str(), "");

    const PackageInfo info = load(out);
    EXPECT_EQ(info.title, u"Tarvik \u56FA\u4EF6");
    EXPECT_EQ(info.chipName, u"TV-100");
    EXPECT_EQ(info.hasPassword, 1);
    EXPECT_EQ(info.password, u"s3cret");
    EXPECT_EQ(info.linkMode, 0);
    EXPECT_EQ(info.vendorId, 0x1234);
    EXPECT_EQ(info.productId, 0xABCD);
    EXPECT_EQ(info.serialBaudRate, 0u);
    // Four segments (one binary, three from the HEX file), each padded to 64 bytes.
    EXPECT_EQ(info.imageSize, 4u * 64);
    // Address 0x00004000 and length 64, both big-endian, then the file's five bytes; the padding
    // follows them.
    Bytes expectedHead{0, 0, 0x40, 0, 0, 0, 0, 64, 1, 2, 3, 4, 5};
    EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), info.image.begin()));
    // Each segment is an 8-byte head plus 64 bytes, 288 in all, as inspect reports below.
    EXPECT_EQ(info.image.size(), 4u * (8 + 64));
    // 1+2+3+4+5, 0..31, 1+2 and AA+BB+CC, plus 0xFF for each padding byte.
    const unsigned padding = 59 + 62 + 32 + 61;
    // 0..31 sums to 496, and the total is kept to 16 bits by the modulo.
    EXPECT_EQ(info.checksum, (15 + 496 + 3 + 0xAA + 0xBB + 0xCC + 0xFF * padding) % 65536);

    ASSERT_EQ(run({"inspect", "--key", kKey, out}), kExitOk) << err_.str();
    EXPECT_THAT(out_.str(), HasSubstr("title           Tarvik \u56FA\u4EF6\n"));
    EXPECT_THAT(out_.str(), HasSubstr("password        (hidden; --show-password shows it)\n"));
    EXPECT_THAT(out_.str(), HasSubstr("vendorId        0x1234\nproductId       0xABCD\n"));
    EXPECT_THAT(out_.str(), HasSubstr("image           288 bytes in 4 segments\n"));
    EXPECT_THAT(out_.str(), HasSubstr("  0x00004000  64          0x3AD4\n"));  // 15 + 59 * 0xFF
    // Without --show-password the password appears nowhere in the output.
    EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(PackTool, SerialPackageInspectsAsJson) {
    const auto app = writeFile("app.bin", Bytes{0x10, 0x20, 0x30});
    const auto out = path("serial.gini");
    // --checksum and --image-size set those fields as given, and the serial segment is not padded.
    ASSERT_EQ(run({"build", "--key", kKey, "-o", out, "--serial", "115200", "--password", "", "--checksum", "0xBEEF",
                   "--image-size", "1000", "8000:" + app}),
              kExitOk)
        << err_.str();
    EXPECT_EQ(out_.str(), "wrote " + out + ": 1 segment, imageSize 1000, checksum 0xBEEF\n");

    ASSERT_EQ(run({"inspect", "--json", "--key", kKey, out}), kExitOk) << err_.str();
    // Address "8000" is read as hex, 32768. The image is the 8-byte head and the three bytes, the
    // segment sum is 0x10 + 0x20 + 0x30 = 96, and 0xBEEF prints as 48879.
    EXPECT_EQ(out_.str(),
              "{\"title\":\"\",\"chipName\":\"\",\"hasPassword\":1,\"linkMode\":1,\"vendorId\":0,\"productId\":0,"
              "\"serialBaudRate\":115200,\"imageSize\":1000,\"checksum\":48879,\"signature\":\"missing\",\"image\":\"0000800000000003102030\","
              "\"segments\":[{\"address\":32768,\"length\":3,\"sum\":96}]}\n");

    ASSERT_EQ(run({"inspect", "--json", "--show-password", "--key", kKey, out}), kExitOk) << err_.str();
    // An empty password still counts as given, so hasPassword stays 1.
    EXPECT_THAT(out_.str(), HasSubstr("\"hasPassword\":1,\"password\":\"\",\"linkMode\":1"));
}

TEST_F(PackTool, ADriveLetterStartsAPathAndNotAnAddress) {
    // "C:\\fw\\app.hex" read as address 0xC and file "\\fw\\app.hex" would look for the wrong file.
    for (const std::string drivePath : {"C:\\tarvik-absent\\app.hex", "d:/tarvik-absent/app.bin"}) {
        // The "not found" message names the whole string, so it was taken as a file path.
        EXPECT_EQ(run({"build", "--key", kKey, "-o", path("x.gini"), "--hid", "1:2", drivePath}), kExitFailure);
        EXPECT_THAT(err_.str(), HasSubstr(drivePath + " not found"));
    }

    // A one-digit address before a file takes a leading zero; the file may be a drive path itself.
    const auto app = writeFile("app.bin", Bytes{1, 2, 3, 4});
    // Copied so the HEX file is given by its full temporary path.
    std::filesystem::copy_file(kFixtures + "/sample.hex", dir_ / "sample.hex");
    ASSERT_EQ(run({"build", "--key", kKey, "-o", path("fw.gini"), "--hid", "1:2", "0A:" + app, path("sample.hex")}),
              kExitOk)
        << err_.str();
    std::vector<SegmentSummary> segments;
    std::string error;
    ASSERT_TRUE(splitImage(load(path("fw.gini")).image, segments, error)) << error;
    EXPECT_GE(segments.size(), 2u);  // the HEX file's too
    // "0A" takes the place of a one-digit address and is read as 0x0A.
    EXPECT_EQ(segments.at(0).address, 0x0Au);
}

TEST_F(PackTool, UsageErrorsExitWithStatus2) {
    const auto app = writeFile("app.bin", Bytes{1});
    // 128 ASCII characters make 128 UTF-16 code units, one over the limit.
    const std::string tooLong(128, 'x');
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "usage:"},
        {{"pack"}, "unknown command pack"},
        {{"build", "--key", kKey, "--hid", "1:2", "0:" + app}, "-o OUT.gini is required"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "0:" + app}, "give exactly one of --hid"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--hid", "1:2", "--serial", "9600", "0:" + app},
         "give exactly one of --hid"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--hid", "12345:2", "0:" + app}, "--hid needs VID:PID"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--serial", "0", "0:" + app}, "--serial needs"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--serial", "9600", "--align", "0", "0:" + app},
         "--align needs"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--serial", "9600", "--image-size", "0", "0:" + app},
         "--image-size needs"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--serial", "9600", "--checksum", "0x10000", "0:" + app},
         "--checksum needs a 16-bit number"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--serial", "9600", "--title", tooLong, "0:" + app},
         "--title is 128 UTF-16 code units long; a package holds at most 127"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--serial", "9600", "--chip", "\xFF", "0:" + app},
         "--chip is not valid UTF-8"},
        {{"build", "--key", kKey, "-o", path("x.gini"), "--serial", "9600"}, "no SEGMENT given"},
        {{"build", "-o", path("x.gini"), "--serial", "9600", "0:" + app}, "--key FILE is required"},
        {{"build", "--key", kKey, "--key", kKey}, "--key is given twice"},
        {{"inspect", "--key", kKey}, "give exactly one PACKAGE"},
        {{"inspect", "--key", kKey, "--json=yes", "p"}, "--json takes no value"},
        {{"inspect", "--key"}, "--key needs a value"},
        {{"inspect", "--verbose", "p"}, "unknown option --verbose"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), kExitUsage) << c.message;
        EXPECT_THAT(err_.str(), HasSubstr(c.message));
    }
    // None of the refused builds wrote a package.
    EXPECT_FALSE(std::filesystem::exists(path("x.gini")));
    // --help is not an error: it exits 0 and prints usage to the output stream.
    EXPECT_EQ(run({"build", "--help"}), kExitOk);
    EXPECT_THAT(out_.str(), HasSubstr("usage:"));
}

TEST_F(PackTool, FailuresExitWithStatus1AndLeaveNoPackage) {
    const auto app = writeFile("app.bin", Bytes(100, 7));
    // 65473 bytes is 1023 × 64 + 1, so padding to 64 gives 65536, one past the limit the message
    // names.
    const auto big = writeFile("big.bin", Bytes(65536 - 63, 1));
    const auto badHex = writeFile("bad.hex", Bytes{':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F', '\n', ':'});
    const auto badKey = writeFile("bad.key", Bytes{'x', '\n'});
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<std::string> hid{"build", "--key", kKey, "-o", path("x.gini"), "--hid", "1:2"};
    const auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    const Case cases[] = {
        {with(hid, {"0:" + path("absent.bin")}), path("absent.bin") + " not found"},
        {with(hid, {path("absent.hex")}), path("absent.hex") + " not found"},
        {with(hid, {badHex}), badHex + " line 2: record after the end-of-file record"},
        {with(hid, {app}), app + " line 1: a record must start with ':' (a raw binary file is given as ADDRESS:FILE)"},
        {with(hid, {"FFFFFFC0:" + app}), "address overflow"},
        {with(hid, {"0:" + app, "0x40:" + app}), "overlaps"},
        {with(hid, {"0:" + big}), "a HID segment holds at most 65535 bytes"},
        {{"build", "--key", kKey, "-o", path("no/such/dir/x.gini"), "--hid", "1:2", "0:" + app},
         "cannot write " + path("no/such/dir/x.gini")},
        {{"build", "--key", badKey, "-o", path("x.gini"), "--hid", "1:2", "0:" + app},
         "key file " + badKey + ", line 1: expected name = value"},
        {{"inspect", "--key", kKey, path("absent.gini")}, "package " + path("absent.gini") + " not found"},
        {{"inspect", "--key", kKey, writeFile("odd.gini", Bytes(8, 0))}, ": the title length byte is odd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), kExitFailure) << c.message;
        const std::string err = err_.str();
        EXPECT_THAT(err, ::testing::StartsWith("tarvik-pack: ")) << c.message;
        EXPECT_THAT(err, HasSubstr(c.message));
        // Each failure is one prefixed line on the error stream.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(path("x.gini")));
    // Neither the package nor a leftover partial file remains after any case.
    EXPECT_FALSE(std::filesystem::exists(path("x.gini.partial")));
}

TEST_F(PackTool, InspectReportsAnImageThatIsNotASegmentList) {
    // A package made by another producer, whose image ends inside a segment.
    std::string error;
    const auto key = loadKeyFile(kKey, error);
    ASSERT_TRUE(key) << error;
    Bytes plain{0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, /* image */ 0, 0, 0, 0, 0, 0, 0, 9, 1};
    // Enciphered with the key file's own material so the loader reaches the image check.
    tea::encipher(plain, key->packageKey, key->tailMask);
    const auto file = writeFile("short.gini", plain);
    EXPECT_EQ(run({"inspect", "--key", kKey, file}), kExitFailure);
    // Inspect prints the fields it read before reporting the error and exiting with failure.
    EXPECT_THAT(out_.str(), HasSubstr("image           9 bytes in 0 segments\n"));
    EXPECT_EQ(err_.str(), "tarvik-pack: " + file + ": segment 1 at 0x00000000 announces 9 bytes but only 1 follow\n");
}

}  // namespace
}  // namespace tarvik::pack

namespace tarvik::pack {
namespace {

// The reference boot loader's header: the handshake numbers and the package's ids and rate, and
// nothing of the cipher (the package key and tail mask never leave the key file).
TEST_F(PackTool, DeviceHeaderHoldsTheInstallationValuesAndNoCipherMaterial) {
    const auto app = writeFile("app.bin", Bytes{1, 2, 3, 4});
    ASSERT_EQ(run({"build", "--key", kKey, "-o", path("hid.gini"), "--hid", "1234:abcd", "0x100:" + app}), kExitOk)
        << err_.str();
    ASSERT_EQ(run({"build", "--key", kKey, "-o", path("serial.gini"), "--serial", "57600", "0x100:" + app}), kExitOk)
        << err_.str();
    // -o names the header file to write from each package.
    ASSERT_EQ(run({"device-header", "--key", kKey, "-o", path("hid.h"), path("hid.gini")}), kExitOk) << err_.str();
    ASSERT_EQ(run({"device-header", "--key", kKey, "-o", path("serial.h"), path("serial.gini")}), kExitOk) << err_.str();
    const auto read = [&](const std::string& name) {
        std::ifstream in(dir_ / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string hid = read("hid.h"), serial = read("serial.h");
    EXPECT_THAT(hid, HasSubstr("#define TVK_INSTALLATION_HANDSHAKE_MULTIPLIER 0x9E37u\n"));
    EXPECT_THAT(hid, HasSubstr("#define TVK_INSTALLATION_HANDSHAKE_ADDEND 0x1234u\n"));
    EXPECT_THAT(hid, HasSubstr("#define TVK_INSTALLATION_LINK_SERIAL 0\n"));
    EXPECT_THAT(hid, HasSubstr("#define TVK_INSTALLATION_APP_VENDOR_ID 0x1234u\n"));
    EXPECT_THAT(hid, HasSubstr("#define TVK_INSTALLATION_APP_PRODUCT_ID 0xABCDu\n"));
    EXPECT_THAT(serial, HasSubstr("#define TVK_INSTALLATION_LINK_SERIAL 1\n"));
    EXPECT_THAT(serial, HasSubstr("#define TVK_INSTALLATION_APP_BAUD_RATE 57600u\n"));
    for (const std::string& text : {hid, serial}) {
        EXPECT_EQ(text.find("Tst"), std::string::npos);
        // Nor any part of the key as the key file writes it.
        std::ifstream keyText(kKey);
        for (std::string line; std::getline(keyText, line);) {
            // Only the package-key line matters. Its value starts two characters after '=', and
            // each 8-digit chunk of it is checked in lower and upper case.
            if (line.rfind("package-key", 0) != 0) continue;
            const std::string hex = line.substr(line.find('=') + 2);
            for (std::size_t at = 0; at + 8 <= hex.size(); at += 8) {
                std::string lower = hex.substr(at, 8), upper = lower;
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                EXPECT_EQ(text.find(lower), std::string::npos);
                EXPECT_EQ(text.find(upper), std::string::npos);
            }
        }
    }
    // Leaving out -o is a usage error, while a missing package is a failure.
    EXPECT_EQ(run({"device-header", "--key", kKey, path("hid.gini")}), kExitUsage);
    EXPECT_EQ(run({"device-header", "--key", kKey, "-o", path("x.h"), path("missing.gini")}), kExitFailure);
}

}  // namespace
}  // namespace tarvik::pack
