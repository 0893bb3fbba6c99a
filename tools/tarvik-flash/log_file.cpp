#include "log_file.h"

#include "base/regular_file.h"
#include "base/utf8_path.h"

namespace tarvik::flash {
namespace {

class AppendedLogFile final : public LogFile {
public:
    explicit AppendedLogFile(files::RegularFile fileIn) : file(std::move(fileIn)) {}

    bool append(std::string_view line) override {
        std::string whole(line);
        whole += '\n';
        // A write cut short (a full disk) leaves a broken last line, which is reported, never
        // retried into the middle of someone else's line.
        return file.appendDurably(whole);
    }

private:
    files::RegularFile file;
};

}  // namespace

std::unique_ptr<LogFile> openLogFile(const std::string& path, std::string& error) {
    files::RegularFile file;
    std::string systemText;
    const files::FileResult result = file.open(files::pathFromUtf8(path), files::FileAccess::Append, &systemText);
    if (result != files::FileResult::Ok) {
        error = systemText.empty() ? files::describe(result) : systemText;
        return nullptr;
    }
    return std::make_unique<AppendedLogFile>(std::move(file));
}

}  // namespace tarvik::flash
