#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log_file.h"

namespace tarvik::flash {
namespace {

class PosixLogFile final : public LogFile {
public:
    explicit PosixLogFile(int fdIn) : fd(fdIn) {}
    ~PosixLogFile() override { ::close(fd); }
    PosixLogFile(const PosixLogFile&) = delete;
    PosixLogFile& operator=(const PosixLogFile&) = delete;

    bool append(std::string_view line) override {
        std::string whole(line);
        whole += '\n';
        // O_APPEND puts the whole write at the end even when another process appends too; a write
        // cut short (a full disk) leaves a broken last line, which is reported, never retried
        // into the middle of someone else's line.
        ssize_t written = -1;
        do {
            written = ::write(fd, whole.data(), whole.size());
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(whole.size())) {
            return false;
        }
        return ::fsync(fd) == 0;
    }

private:
    int fd;
};

}  // namespace

std::unique_ptr<LogFile> openLogFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return nullptr;
    }
    return std::make_unique<PosixLogFile>(fd);
}

}  // namespace tarvik::flash
