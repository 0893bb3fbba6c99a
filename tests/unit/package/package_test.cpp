/*
 * Tests the package format and how packages are found and read. parsePackage reads deciphered
 * bytes into a PackageInfo field by field and stops at the first bad field. loadPackage searches a
 * folder for a package file and loadPackageFile reads a given path; both decipher with the
 * installation key before parsing and can hand back the exact stored bytes. Helpers build plain
 * packages from byte pieces, and the fixture writes them, enciphered with a fixed test key, into a
 * fresh temporary folder.
 */
#include "package/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <random>

#include "base/executable_path.h"
#include "base/utf8_path.h"
#include "package/tea.h"

namespace tarvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes `a` by value, so each + yields a new vector and leaves its operands as they were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a length-prefixed UTF-16LE text: the byte count, then each code unit low byte first. For
// example, u"pw" gives {4, 'p', 0, 'w', 0}. The count fits in one byte only up to 127 code units.
Bytes text(std::u16string_view s) {
    Bytes b{static_cast<std::uint8_t>(s.size() * 2)};
    for (char16_t c : s) b.insert(b.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
    return b;
}

// A zero password flag, so no password length follows. The table shows that any non-zero flag,
// such as 7, is followed by one.
const Bytes kNoPassword{0};
// The leading 0 is link mode 0, HID.
const Bytes kHid{0, 0x34, 0x12, 0x78, 0x56};                  // vendor 0x1234, product 0x5678
// Image size and checksum, each stored low byte first.
const Bytes kSizeAndSum{0x10, 0x32, 0x54, 0x76, 0xCD, 0xAB};  // 0x76543210, 0xABCD

struct ParseCase {
    const char* name;
    Bytes plain;
    bool ok;
    PackageInfo expected;  // compared when ok
    const char* error;     // start of the message when not ok
};

// The values kHid and kSizeAndSum produce, plus an optional image.
PackageInfo hidInfo(Bytes image = {}) {
    PackageInfo i;
    i.vendorId = 0x1234;
    i.productId = 0x5678;
    i.imageSize = 0x76543210;
    i.checksum = 0xABCD;
    i.image = std::move(image);
    return i;
}

// Link mode 1 puts a baud rate where the ids were, so both ids are expected to be zero.
PackageInfo serialInfo(std::uint32_t rate) {
    PackageInfo i = hidInfo();
    i.linkMode = 1;
    i.vendorId = i.productId = 0;
    i.serialBaudRate = rate;
    return i;
}

PackageInfo withTexts(PackageInfo i, std::u16string title, std::u16string chip, std::uint8_t hasPassword,
                      std::u16string password) {
    i.title = std::move(title);
    i.chipName = std::move(chip);
    i.hasPassword = hasPassword;
    i.password = std::move(password);
    return i;
}

// Checking field by field makes a failure name the field that differs.
void expectSame(const PackageInfo& a, const PackageInfo& b) {
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.chipName, b.chipName);
    EXPECT_EQ(a.hasPassword, b.hasPassword);
    EXPECT_EQ(a.password, b.password);
    EXPECT_EQ(a.linkMode, b.linkMode);
    EXPECT_EQ(a.vendorId, b.vendorId);
    EXPECT_EQ(a.productId, b.productId);
    EXPECT_EQ(a.serialBaudRate, b.serialBaudRate);
    EXPECT_EQ(a.imageSize, b.imageSize);
    EXPECT_EQ(a.checksum, b.checksum);
    EXPECT_EQ(a.image, b.image);
}

// A record left over from an earlier package: a load must overwrite every field.
PackageInfo stale() {
    // Values of 9 and "old" match no case's expectation, so a field that a parse leaves untouched
    // shows up as a mismatch.
    PackageInfo i = withTexts(serialInfo(9), u"old", u"old", 1, u"old");
    i.vendorId = i.productId = 9;
    i.image = {9};
    return i;
}

TEST(ParsePackage, Table) {
    // The header is the title, the chip name, the password flag and, when that flag is non-zero, a
    // password. Then come a link mode byte, four bytes of ids or rate, four of image size and two
    // of checksum, so the smallest package is 1+1+1+5+6 = 14 bytes. In the serial rate, bytes 01
    // 02 03 04 give 0x04030102: the first pair is the low half, high byte first, and the second
    // pair is the high half, low byte first. So 115200 = 0x0001C200 is stored C2 00 01 00.
    const ParseCase cases[] = {
        {"smallest HID package, 14 bytes", text(u"") + text(u"") + kNoPassword + kHid + kSizeAndSum, true, hidInfo(),
         ""},
        {"serial 115200 is stored C2 00 01 00", Bytes{0, 0, 0, 1, 0xC2, 0x00, 0x01, 0x00} + kSizeAndSum, true,
         serialInfo(115200), ""},
        {"serial 9600 is stored 25 80 00 00", Bytes{0, 0, 0, 1, 0x25, 0x80, 0x00, 0x00} + kSizeAndSum, true,
         serialInfo(9600), ""},
        {"serial rate uses all four bytes", Bytes{0, 0, 0, 1, 0x01, 0x02, 0x03, 0x04} + kSizeAndSum, true,
         serialInfo(0x04030102), ""},
        {"texts, password and image",
         text(u"Tarvik \u56FA\u4EF6") + text(u"X1") + Bytes{1} + text(u"pw") + kHid + kSizeAndSum +
             Bytes{0, 0, 0, 8, 0, 0, 0, 2, 0xAA, 0x55},
         true, withTexts(hidInfo({0, 0, 0, 8, 0, 0, 0, 2, 0xAA, 0x55}), u"Tarvik \u56FA\u4EF6", u"X1", 1, u"pw"), ""},
        {"password flag with an empty password", text(u"") + text(u"") + Bytes{7, 0} + kHid + kSizeAndSum, true,
         withTexts(hidInfo(), u"", u"", 7, u""), ""},
        {"no password flag: the next byte is the link mode", text(u"t") + text(u"") + Bytes{0} + kHid + kSizeAndSum,
         true, withTexts(hidInfo(), u"t", u"", 0, u""), ""},
        {"longest text, 127 code units",
         text(std::u16string(127, u'\xFFFF')) + text(u"") + kNoPassword + kHid + kSizeAndSum, true,
         withTexts(hidInfo(), std::u16string(127, u'\xFFFF'), u"", 0, u""), ""},

        {"empty package", {}, false, {}, "package ends inside the title"},
        {"odd title length 255", Bytes{255} + Bytes(300, 0), false, {}, "the title length byte is odd"},
        {"odd chip name length",
         text(u"t") + Bytes{3, 0, 0, 0} + kNoPassword + kHid + kSizeAndSum,
         false,
         {},
         "the chip name length byte is odd"},
        {"odd password length",
         text(u"") + text(u"") + Bytes{1, 1, 0} + kHid + kSizeAndSum,
         false,
         {},
         "the password length byte is odd"},
        {"title runs past the end", Bytes{6, 'a', 0}, false, {}, "package ends inside the title"},
        {"password runs past the end",
         text(u"") + text(u"") + Bytes{1, 4, 'a'},
         false,
         {},
         "package ends inside the password"},
        {"no link mode", text(u"") + text(u"") + kNoPassword, false, {}, "package ends before its link mode"},
        {"ids cut short",
         text(u"") + text(u"") + kNoPassword + Bytes{0, 1, 2, 3},
         false,
         {},
         "package ends before its USB ids"},
        {"checksum cut short (13 bytes)",
         text(u"") + text(u"") + kNoPassword + kHid + Bytes{1, 2, 3, 4, 5},
         false,
         {},
         "package ends before its checksum"},
        {"link mode 2",
         text(u"") + text(u"") + kNoPassword + Bytes{2, 0, 0, 0, 0} + kSizeAndSum,
         false,
         {},
         "link mode 2 is neither 0 (HID) nor 1 (serial)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackageInfo info = stale();
        std::string error;
        // ASSERT stops at the first case whose success or failure is wrong, before its fields or
        // message are compared. Failure messages are compared whole.
        ASSERT_EQ(parsePackage(c.plain, info, &error), c.ok) << error;
        if (c.ok)
            expectSame(info, c.expected);
        else
            EXPECT_EQ(error, c.error);
    }
}

TEST(ParsePackage, FieldsBeforeTheFaultKeepTheirValues) {
    PackageInfo info = stale();
    // Parsing stores fields as it goes and does not roll back. Here the title, the chip name and
    // flag 1 are stored before the password length 3 is found to be odd.
    EXPECT_FALSE(parsePackage(text(u"kept") + text(u"c") + Bytes{1, 3}, info));
    EXPECT_EQ(info.title, u"kept");
    EXPECT_EQ(info.chipName, u"c");
    EXPECT_EQ(info.hasPassword, 1);
}

// k3 has its top bit set, as in the fixture key file.
InstallationKey testKey() {
    InstallationKey k;
    // Only the cipher fields are set; the handshake values keep their defaults, which these tests
    // never read.
    k.packageKey = {0x03020100, 0x07060504, 0x0B0A0908, 0x8F0E0D0C};
    k.tailMask = {'T', 's', 't', 0, 0, 0, 0};
    return k;
}

class PackageDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers make the folder name unique per test.
        dir_ = std::filesystem::temp_directory_path() /
               ("tarvik-package-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        // create_directory returns true only if the folder did not exist already.
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
    }
    void TearDown() override {
        // The error_code overload keeps a cleanup failure from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Writes `plain` enciphered with the test key, as a producer would.
    std::filesystem::path write(const std::string& name, Bytes plain) {
        // `plain` is a by-value copy, enciphered in place with the same key that load() passes.
        tea::encipher(plain, testKey().packageKey, testKey().tailMask);
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
        return path;
    }

    static Bytes titled(std::u16string_view title, Bytes image = {}) {
        // The header is 14 bytes plus two per title code unit, then the image; for u"Demo" that is
        // 22 bytes before the image.
        return text(title) + text(u"") + kNoPassword + kHid + kSizeAndSum + image;
    }

    bool load(PackageInfo& info, std::string* error = nullptr) { return loadPackage(dir_, testKey(), info, error); }

    std::filesystem::path dir_;
};

TEST_F(PackageDirectory, LoadsAnEncipheredPackageOfEveryTailLength) {
    // Plain lengths run from 22 to 41, which covers every remainder modulo 8 at least twice. For
    // sizes above 16, iota wraps the bytes past 0xFF back to 0x00.
    for (std::size_t imageSize = 0; imageSize < 20; ++imageSize) {
        Bytes image(imageSize);
        std::iota(image.begin(), image.end(), std::uint8_t{0xF0});
        const auto path = write("fw.gini", titled(u"Demo", image));
        PackageInfo info;
        std::string error;
        ASSERT_TRUE(loadPackageFile(path, testKey(), info, &error)) << error;
        EXPECT_EQ(info.title, u"Demo");
        EXPECT_EQ(info.image, image);
    }
}

TEST_F(PackageDirectory, TheNameMustContainDotGiniCaseSensitively) {
    struct Case {
        const char* name;
        bool found;
    };
    // Only names holding ".gini" in lower case are found, wherever it sits in the name, yet
    // "fw.gini.sig" is passed by. A miss gives an error starting "no package".
    for (const Case c :
         {Case{"fw.gini", true}, Case{"fw.gini.old", true}, Case{"x.gini.bak", true}, Case{".gini", true},
          Case{"fw.gini.sig", false}, Case{"FW.GINI", false}, Case{"fw.Gini", false}, Case{"fwgini", false}, Case{"fw.gin", false}}) {
        SCOPED_TRACE(c.name);
        const auto path = write(c.name, titled(u"t"));
        PackageInfo info;
        std::string error;
        EXPECT_EQ(load(info, &error), c.found) << error;
        if (!c.found) {
            EXPECT_THAT(error, ::testing::StartsWith("no package"));
        }
        // Removing the file leaves the folder empty for the next case.
        std::filesystem::remove(path);
    }
}

TEST_F(PackageDirectory, SkipsDirectoriesAndSpecialFiles) {
    // A folder, a pipe, a dangling link and a link to a real package all carry matching names, and
    // none of them may load.
    std::filesystem::create_directory(dir_ / "a.gini");
    const auto elsewhere = dir_ / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const auto linked = elsewhere / "linked";
    // The link target is a real package, kept outside the searched folder under a name without
    // ".gini".
    std::filesystem::rename(write("linked", titled(u"linked")), linked);
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir_ / "b.gini").c_str(), 0600), 0);  // opening it would block
    std::filesystem::create_symlink(dir_ / "absent", dir_ / "c.gini");
    std::filesystem::create_symlink(linked, dir_ / "d.gini");
#endif
    PackageInfo info;
    // With only these entries present, the search finds nothing it can load.
    EXPECT_FALSE(load(info));
    // Given by name, they are refused as well, and at once.
    std::vector<std::filesystem::path> given{dir_ / "a.gini"};
#ifndef _WIN32
    given.insert(given.end(), {dir_ / "b.gini", dir_ / "c.gini", dir_ / "d.gini"});
#endif
    for (const auto& file : given) {
        std::string error;
        EXPECT_FALSE(loadPackageFile(file, testKey(), info, &error)) << file;
        // Each one is refused by type, even the link whose target is a regular file.
        EXPECT_THAT(error, ::testing::EndsWith("is not a regular file"));
    }
    write("real.gini", titled(u"real"));
    // A real file added beside them still loads, so the skipped entries do not end the search.
    ASSERT_TRUE(load(info));
    EXPECT_EQ(info.title, u"real");
}

#ifdef _WIN32
// A Windows name may hold an unpaired surrogate, which has no UTF-8 form: the folder's search
// passes it by rather than throwing out of start-up.
TEST_F(PackageDirectory, ANameWithoutAUtf8FormIsPassedBy) {
    // 0xD800 is a high surrogate with no low surrogate after it.
    const std::filesystem::path odd = dir_ / std::wstring{L'x', wchar_t(0xD800), L'.', L'b', L'i', L'n'};
    // utf8Path puts U+FFFD, which is EF BF BD in UTF-8, in place of the lone surrogate.
    EXPECT_EQ(files::utf8Path(odd.filename()), "x\xEF\xBF\xBD.bin");
    // A lone low surrogate is replaced the same way, while the valid pair after it converts to its
    // four-byte UTF-8 form.
    EXPECT_EQ(files::utf8Path(std::wstring{L'a', wchar_t(0xDC00), wchar_t(0xD83D), wchar_t(0xDE00)}),
              "a\xEF\xBF\xBD\xF0\x9F\x98\x80");
    // Windows keeps such a name; wine cannot put one on its Unix file system.
    std::ofstream(odd, std::ios::binary) << "x";
    // If the file system refused the name, there is nothing left to test.
    if (!std::filesystem::exists(odd)) return;
    PackageInfo info;
    std::string error;
    // The odd file is not a package candidate, and the search ends with a "no package" error
    // instead of an exception.
    EXPECT_FALSE(load(info, &error));
    EXPECT_THAT(error, ::testing::StartsWith("no package"));
    write("real.gini", titled(u"real"));
    EXPECT_TRUE(load(info, &error)) << error;
}
#endif

// What the upgrade log names and hashes: the file that loaded and the bytes it had then, not
// whatever lies there later.
TEST_F(PackageDirectory, LeavesTheFileAsItWasReadWhenAsked) {
    const Bytes plain = titled(u"kept", Bytes{1, 2, 3});
    const auto path = write("fw.gini", plain);
    // The expected stored bytes are the plain package enciphered the same way write() does it.
    Bytes stored = plain;
    tea::encipher(stored, testKey().packageKey, testKey().tailMask);
    PackageFileBytes read;
    PackageInfo info;
    // Passing &read asks for the path that was chosen and the file's bytes as they were read.
    ASSERT_TRUE(loadPackage(dir_, testKey(), info, nullptr, &read));
    EXPECT_EQ(read.file, path);
    EXPECT_EQ(read.bytes, stored);
    // Overwriting the file afterwards leaves `read` unchanged, because it holds its own copy.
    write("fw.gini", titled(u"changed"));
    EXPECT_EQ(read.bytes, stored);

    PackageFileBytes untouched{dir_ / "before", {9}};
    // A single 255 byte deciphers to an odd title length, so this load fails, and `untouched` must
    // keep its earlier contents.
    write("bad.gini", Bytes{255});
    EXPECT_FALSE(loadPackageFile(dir_ / "bad.gini", testKey(), info, nullptr, &untouched));
    EXPECT_EQ(untouched.bytes, Bytes{9}) << "a package that fails leaves nothing";
}

// Three candidates are written and one is malformed. The first entry a fresh directory_iterator
// yields is the one expected to be read; if that is the malformed one, the load fails instead of
// trying the others.
TEST_F(PackageDirectory, OnlyTheFirstEnumeratedCandidateIsRead) {
    write("one.gini", titled(u"one"));
    write("two.gini", Bytes{255});  // malformed: reading it would fail the load
    write("three.gini", titled(u"three"));
    std::filesystem::path first;
    // This relies on the folder listing in the same order for this loop and for loadPackage.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        first = entry.path();
        break;
    }
    PackageInfo info;
    const bool ok = load(info);
    if (first.filename() == "two.gini") {
        EXPECT_FALSE(ok);
    } else {
        ASSERT_TRUE(ok);
        EXPECT_EQ(info.title, first.filename() == "one.gini" ? u"one" : u"three");
    }
}

TEST_F(PackageDirectory, MissingDirectoryOrPackageFails) {
    PackageInfo info;
    std::string error;
    // A missing folder fails just as an empty one does.
    EXPECT_FALSE(loadPackage(dir_ / "absent", testKey(), info, &error));
    EXPECT_FALSE(load(info, &error));
    // The fixture folder is empty, so there is no package.
    EXPECT_THAT(error, ::testing::HasSubstr("no package"));
    EXPECT_FALSE(loadPackageFile(dir_ / "absent.gini", testKey(), info, &error));
    // A missing named file gives its name followed by "not found".
    EXPECT_THAT(error, ::testing::EndsWith("absent.gini not found"));
}

TEST_F(PackageDirectory, AcceptsUpTo64MiBAndRefusesMore) {
    // 64 << 20 is 67108864 bytes.
    constexpr std::size_t kLimit = 64u << 20;
    // Whole blocks only, so growing the file with zeros adds image bytes and leaves the header.
    Bytes head = titled(u"big");
    // titled(u"big") is 20 bytes. Resizing to 24 adds four 0x5A image bytes and makes three whole
    // 8-byte blocks.
    head.resize(24, 0x5A);
    const auto path = write("big.gini", head);
    // resize_file pads the file with zero bytes up to exactly the limit.
    std::filesystem::resize_file(path, kLimit);
    PackageInfo info;
    std::string error;
    ASSERT_TRUE(load(info, &error)) << error;
    EXPECT_EQ(info.title, u"big");
    // Everything after the 20-byte header is image, so the image is the limit minus 20 bytes.
    EXPECT_EQ(info.image.size(), kLimit - titled(u"big").size());

    // One byte over the limit is refused.
    std::filesystem::resize_file(path, kLimit + 1);
    EXPECT_FALSE(load(info, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("too large"));
}

TEST(ExecutableDirectory, IsTheDirectoryOfTheRunningProgramNotTheWorkingDirectory) {
    const auto before = std::filesystem::current_path();
    // The working folder moves to the temporary folder, so a result that followed the working
    // folder would differ.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    const auto dir = files::executableDirectory();
    const auto exe = files::executablePath();
    // The working folder is restored at once, before any check runs.
    std::filesystem::current_path(before);
    // The test binary is named package_tests, so the stem names this very program.
    EXPECT_EQ(exe.stem(), "package_tests") << exe;
    EXPECT_TRUE(std::filesystem::is_regular_file(exe)) << exe;
    EXPECT_EQ(dir, exe.parent_path());
}

}  // namespace
}  // namespace tarvik
