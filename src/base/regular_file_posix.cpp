#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/regular_file.h"

namespace tarvik::files {

FileResult RegularFile::open(const std::filesystem::path& path, FileAccess access, std::string* systemText) {
    close();
    // O_NOFOLLOW: a link in the file's place is refused, not followed to wherever it points.
    // O_NONBLOCK: a FIFO would otherwise hold the open until some other process opens its other
    // end, which may be never.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                      (access == FileAccess::Append ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY);
    int opened = -1;
    do {
        opened = ::open(path.c_str(), flags, 0640);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        const int error = errno;
        // ELOOP: a symbolic link under O_NOFOLLOW. ENXIO: a FIFO without a reader, or a device
        // without its hardware. EISDIR: a folder opened for writing.
        if (error == ELOOP || error == ENXIO || error == EISDIR) {
            return FileResult::NotRegular;
        }
        if (systemText != nullptr) {
            *systemText = std::strerror(error);
        }
        return error == ENOENT || error == ENOTDIR ? FileResult::NotFound : FileResult::Refused;
    }
    struct stat info {};
    FileResult result = FileResult::Ok;
    if (::fstat(opened, &info) != 0) {
        result = FileResult::Refused;
    } else if (!S_ISREG(info.st_mode)) {
        result = FileResult::NotRegular;
    } else if (access == FileAccess::Append && info.st_nlink > 1) {
        result = FileResult::SeveralNames;
    } else {
        // Reads and writes of a regular file never wait in the sense O_NONBLOCK changes, but the
        // I/O that follows is meant to be the plain blocking kind on every file system.
        const int status = ::fcntl(opened, F_GETFL);
        if (status < 0 || ::fcntl(opened, F_SETFL, status & ~O_NONBLOCK) != 0) {
            result = FileResult::Refused;
        }
    }
    if (result != FileResult::Ok) {
        if (result == FileResult::Refused && systemText != nullptr) {
            *systemText = std::strerror(errno);
        }
        ::close(opened);
        return result;
    }
    fd = opened;
    openedSize = static_cast<std::uint64_t>(info.st_size);
    return FileResult::Ok;
}

bool RegularFile::isOpen() const { return fd >= 0; }

void RegularFile::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::optional<std::size_t> RegularFile::read(std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t count = ::read(fd, out.data(), out.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

bool RegularFile::appendDurably(std::span<const char> bytes) {
    // O_APPEND puts the whole write at the end even when another process appends too.
    ssize_t written = -1;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    return ::fsync(fd) == 0;
}

bool RegularFile::isNamedBy(const std::filesystem::path& path) const {
    struct stat named {};
    struct stat open {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

std::optional<bool> RegularFile::endsInNewline() const {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    if (info.st_size == 0) {
        return true;
    }
    char last = 0;
    ssize_t count = -1;
    do {
        count = ::pread(fd, &last, 1, info.st_size - 1);
    } while (count < 0 && errno == EINTR);
    if (count != 1) {
        return std::nullopt;
    }
    return last == '\n';
}

}  // namespace tarvik::files
