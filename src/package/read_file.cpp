#include "package/read_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace tarvik::detail {
namespace {

std::FILE* openForReading(const std::filesystem::path& path) {
#ifdef _WIN32
    // Windows paths are UTF-16: the narrow fopen would go through the ANSI code page.
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

ReadFileResult readFileCapped(const std::filesystem::path& path, std::size_t maxSize, std::vector<std::uint8_t>& out) {
    out.clear();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(openForReading(path), &std::fclose);
    if (!file) {
        std::error_code ec;
        return std::filesystem::exists(path, ec) ? ReadFileResult::Unreadable : ReadFileResult::NotFound;
    }
    // The size is only a hint for the first allocation: the file may change while it is read.
    std::error_code ec;
    const auto hint = std::filesystem::file_size(path, ec);
    std::size_t capacity =
        ec ? std::size_t{64 * 1024} : static_cast<std::size_t>(std::min<std::uintmax_t>(hint, maxSize));
    capacity = std::max<std::size_t>(capacity + 1, 4096);
    std::size_t used = 0;
    out.resize(std::min(capacity, maxSize + 1));
    for (;;) {
        used += std::fread(out.data() + used, 1, out.size() - used, file.get());
        if (used < out.size()) break;
        if (used > maxSize) {
            out.clear();
            return ReadFileResult::TooLarge;
        }
        out.resize(std::min(out.size() * 2, maxSize + 1));
    }
    if (std::ferror(file.get())) {
        out.clear();
        return ReadFileResult::Unreadable;
    }
    out.resize(used);
    return ReadFileResult::Ok;
}

const char* describe(ReadFileResult result) {
    switch (result) {
        case ReadFileResult::Ok: return "read";
        case ReadFileResult::NotFound: return "not found";
        case ReadFileResult::Unreadable: return "cannot be read";
        case ReadFileResult::TooLarge: return "too large";
    }
    return "cannot be read";
}

}  // namespace tarvik::detail
