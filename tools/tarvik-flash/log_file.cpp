#include "log_file.h"

#include "base/regular_file.h"
#include "base/utf8_path.h"

namespace tarvik::flash {
namespace {

files::FileResult openForAppend(const std::filesystem::path& path, files::RegularFile& file, std::string* error) {
    std::string systemText;
    const files::FileResult result = file.open(path, files::FileAccess::Append, &systemText);
    if (result != files::FileResult::Ok && error != nullptr) {
        *error = systemText.empty() ? files::describe(result) : systemText;
    }
    return result;
}

class AppendedLogFile final : public LogFile {
public:
    AppendedLogFile(std::filesystem::path pathIn, files::RegularFile fileIn)
        : path(std::move(pathIn)), file(std::move(fileIn)) {}

    bool append(std::string_view line) override {
        // Log rotation renames the file away: the records belong in the file the name now gives
        // (made anew when there is none), not in one nobody will read again.
        if (!file.isNamedBy(path) && openForAppend(path, file, nullptr) != files::FileResult::Ok) {
            return false;
        }
        const std::optional<bool> whole = file.endsInNewline();
        if (!whole) {
            return false;
        }
        std::string bytes;
        bytes.reserve(line.size() + 2);
        // A line torn by a power cut stays a line of its own, so every record after it parses.
        if (!*whole) {
            bytes += '\n';
        }
        bytes += line;
        bytes += '\n';
        // A write cut short (a full disk) leaves a broken last line, which is reported, never
        // retried into the middle of someone else's line.
        return file.appendDurably(bytes);
    }

private:
    std::filesystem::path path;
    files::RegularFile file;
};

}  // namespace

std::unique_ptr<LogFile> openLogFile(const std::string& path, std::string& error) {
    files::RegularFile file;
    const std::filesystem::path name = files::pathFromUtf8(path);
    if (openForAppend(name, file, &error) != files::FileResult::Ok) {
        return nullptr;
    }
    return std::make_unique<AppendedLogFile>(name, std::move(file));
}

}  // namespace tarvik::flash
