#include "base/regular_file.h"

#include <algorithm>
#include <utility>

namespace tarvik::files {

RegularFile::RegularFile(RegularFile&& other) noexcept { *this = std::move(other); }

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        close();
#ifdef _WIN32
        handle = std::exchange(other.handle, nullptr);
#else
        fd = std::exchange(other.fd, -1);
#endif
    }
    return *this;
}

RegularFile::~RegularFile() { close(); }

FileResult readFileCapped(const std::filesystem::path& path, std::size_t maxSize, std::vector<std::uint8_t>& out) {
    out.clear();
    RegularFile file;
    if (const FileResult opened = file.open(path, FileAccess::Read); opened != FileResult::Ok) {
        return opened;
    }
    // Room for the size the file had at open and one byte more, so that an unchanged file is read
    // in one pass and its end seen at once; a file that grew meanwhile is read on in growing steps.
    const std::uint64_t expected = std::min<std::uint64_t>(file.sizeAtOpen(), maxSize);
    std::size_t used = 0;
    out.resize(static_cast<std::size_t>(expected) + 1);
    for (;;) {
        const std::optional<std::size_t> count = file.read(std::span(out).subspan(used));
        if (!count) {
            out.clear();
            return FileResult::Refused;
        }
        used += *count;
        if (*count == 0) break;
        if (used < out.size()) continue;
        if (used > maxSize) {
            out.clear();
            return FileResult::TooLarge;
        }
        out.resize(std::min(out.size() * 2, maxSize + 1));
    }
    out.resize(used);
    return FileResult::Ok;
}

const char* describe(FileResult result) {
    switch (result) {
        case FileResult::Ok: return "read";
        case FileResult::NotFound: return "not found";
        case FileResult::Refused: return "cannot be read";
        case FileResult::NotRegular: return "is not a regular file";
        case FileResult::SeveralNames: return "has more than one name (a hard link)";
        case FileResult::TooLarge: return "too large";
    }
    return "cannot be read";
}

}  // namespace tarvik::files
