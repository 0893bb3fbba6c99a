// The one way the programs open a file by name: only a regular file of its own opens, and
// nothing waits on whatever else lies under the name.
#include "base/regular_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <functional>
#include <random>

namespace tarvik::files {
namespace {

class RegularFileTest : public ::testing::Test {
protected:
    // The random suffix keeps repeated or parallel runs apart; create_directory fails on an
    // existing folder, which stops the test early. 'plain' holds the five bytes the later tests
    // read.
    void SetUp() override {
        std::random_device random;
        dir = std::filesystem::temp_directory_path() /
              ("tarvik-read-file-test-" + std::to_string(random()) + "-" + std::to_string(random()));
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        std::ofstream(dir / "plain", std::ios::binary) << "bytes";
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
};

TEST_F(RegularFileTest, OpensARegularFileOfItsOwnAndNothingElse) {
    using Path = std::filesystem::path;
    // Each row builds its path inside the fresh folder and gives the expected result for reading
    // and for appending.
    const struct {
        const char* what;
        std::function<Path(const Path& folder)> make;
        FileResult read;
        FileResult append;
    } rows[] = {
        {"a regular file", [](const Path& folder) { return folder / "plain"; }, FileResult::Ok, FileResult::Ok},
        {"nothing, in a folder that exists", [](const Path& folder) { return folder / "new"; }, FileResult::NotFound,
         FileResult::Ok},
        {"nothing, in no folder", [](const Path& folder) { return folder / "absent" / "new"; }, FileResult::NotFound,
         FileResult::NotFound},
        {"a folder", [](const Path& folder) { return folder; }, FileResult::NotRegular, FileResult::NotRegular},
        {"a second name of a file",
         [](const Path& folder) {
             // The hard link gives 'plain' a second name: reading it is allowed, appending is
             // refused with SeveralNames.
             std::filesystem::create_hard_link(folder / "plain", folder / "second");
             return folder / "second";
         },
         FileResult::Ok, FileResult::SeveralNames},
#ifdef _WIN32
        {"a device", [](const Path&) { return Path(L"NUL"); }, FileResult::NotRegular, FileResult::NotRegular},
#else
        {"a device", [](const Path&) { return Path("/dev/null"); }, FileResult::NotRegular, FileResult::NotRegular},
        // Without O_NONBLOCK the open would wait for the FIFO's other end, for good.
        {"a FIFO",
         [](const Path& folder) {
             EXPECT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
             return folder / "fifo";
         },
         FileResult::NotRegular, FileResult::NotRegular},
        {"a symbolic link to a regular file",
         [](const Path& folder) {
             // A link is refused even when it leads to a regular file, so only the named entry
             // itself is ever opened.
             std::filesystem::create_symlink(folder / "plain", folder / "link");
             return folder / "link";
         },
         FileResult::NotRegular, FileResult::NotRegular},
        // Appending must not create the file it points at either.
        {"a symbolic link to nothing",
         [](const Path& folder) {
             std::filesystem::create_symlink(folder / "target", folder / "dangling");
             return folder / "dangling";
         },
         FileResult::NotRegular, FileResult::NotRegular},
#endif
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Path path = row.make(dir);
        // Each access uses a fresh RegularFile, and isOpen must hold exactly when the result is
        // Ok.
        for (const auto& [access, expected] : {std::pair{FileAccess::Read, row.read}, {FileAccess::Append, row.append}}) {
            RegularFile file;
            const FileResult result = file.open(path, access);
            EXPECT_EQ(result, expected) << (access == FileAccess::Read ? "read" : "append");
            EXPECT_EQ(file.isOpen(), result == FileResult::Ok);
        }
        // Checked after every row: no open may have created 'target'.
        EXPECT_FALSE(std::filesystem::exists(dir / "target"));
        std::error_code ec;
        // The append to 'new' in the existing folder creates the file; removing it keeps later
        // rows from meeting it.
        std::filesystem::remove(dir / "new", ec);
    }
}

TEST_F(RegularFileTest, AppendsAtTheEndAndReadsWhatIsThere) {
    {
        RegularFile file;
        ASSERT_EQ(file.open(dir / "plain", FileAccess::Append), FileResult::Ok);
        // The inner scope closes the file before it is read back.
        EXPECT_TRUE(file.appendDurably(std::string(" more")));
    }
    std::vector<std::uint8_t> bytes;
    // "bytes more" is 10 bytes, so a cap of 10 just fits.
    ASSERT_EQ(readFileCapped(dir / "plain", 10, bytes), FileResult::Ok);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bytes more");
    // One byte over a cap of 9 gives TooLarge and leaves the output empty rather than partly
    // filled.
    EXPECT_EQ(readFileCapped(dir / "plain", 9, bytes), FileResult::TooLarge);
    EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace tarvik::files
