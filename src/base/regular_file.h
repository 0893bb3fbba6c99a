#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvik::files {

enum class FileResult {
    Ok,
    NotFound,
    Refused,       // the system would not open or read it
    NotRegular,    // a symbolic link, folder, pipe, device or socket
    SeveralNames,  // a file with hard links: writing it would change the files of its other names
    TooLarge,
};

enum class FileAccess {
    Read,
    // Writes go to the end; the file is made (readable by its owner and group only) when missing.
    Append,
};

// A regular file the programs opened by name. Every file named by a user, a command line or a
// folder's contents is opened here and nowhere else, so that none of them can be a link to
// somewhere else, a FIFO or device that blocks the program for good, or (to be written) a hard
// link to a file of someone else's.
class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Opens `path` without following a symbolic link in its last part and without waiting on
    // whatever lies there, and keeps it open only when it is a regular file (for Append, one with
    // a single name). On Refused and NotFound `systemText` (when given) receives the system's
    // own reason.
    [[nodiscard]] FileResult open(const std::filesystem::path& path, FileAccess access,
                                  std::string* systemText = nullptr);
    bool isOpen() const;
    // The file's size when it was opened (it may change after).
    std::uint64_t sizeAtOpen() const { return openedSize; }

    // Reads up to `out.size()` bytes: the count read, 0 at the end, nothing on a read error.
    std::optional<std::size_t> read(std::span<std::uint8_t> out);

    // Appends `bytes` with one write and returns once they are on the disk; false when any of
    // them is not (a write cut short is never retried: it would land after another writer's).
    bool appendDurably(std::span<const char> bytes);

    // For a file opened to append: whether `path` still names it. A log renamed away by log
    // rotation (or removed) no longer is, and records written to it would be lost.
    bool isNamedBy(const std::filesystem::path& path) const;
    // For a file opened to append: whether it is empty or ends in a newline; nothing when that
    // cannot be read. A writer cut off mid-line leaves it false.
    std::optional<bool> endsInNewline() const;

private:
    void close();

    std::uint64_t openedSize = 0;

#ifdef _WIN32
    void* handle = nullptr;
#else
    int fd = -1;
#endif
};

// Reads a whole regular file as raw bytes, stopping as soon as it turns out larger than
// `maxSize`, so a huge or endless file never fills memory.
[[nodiscard]] FileResult readFileCapped(const std::filesystem::path& path, std::size_t maxSize,
                                        std::vector<std::uint8_t>& out);

// The problem a failed open or read names in a message, after the file's name.
const char* describe(FileResult result);

}  // namespace tarvik::files
