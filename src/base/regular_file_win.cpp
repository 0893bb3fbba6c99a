#include <windows.h>

#include <algorithm>

#include "base/regular_file.h"
#include "base/utf8_path.h"

namespace tarvik::files {
namespace {

std::string systemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text == nullptr ? L"" : std::wstring(text, length));
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : files::utf8Path(std::filesystem::path(std::move(message)));
}

}  // namespace

FileResult RegularFile::open(const std::filesystem::path& path, FileAccess access, std::string* systemText) {
    close();
    const bool append = access == FileAccess::Append;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself, which is then
    // refused, rather than whatever it points at. A pipe's or device's name opens without waiting
    // and is refused by its type.
    const HANDLE opened = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA | FILE_READ_DATA : GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        append ? OPEN_ALWAYS : OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A folder does not open as a file at all: the system says "access denied".
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return FileResult::NotRegular;
        }
        if (systemText != nullptr) {
            *systemText = systemMessage(error);
        }
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileResult::NotFound
                                                                              : FileResult::Refused;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    FileResult result = FileResult::Ok;
    if (::GetFileType(opened) != FILE_TYPE_DISK) {
        result = FileResult::NotRegular;
    } else if (!::GetFileInformationByHandle(opened, &info)) {
        result = FileResult::Refused;
        if (systemText != nullptr) {
            *systemText = systemMessage(::GetLastError());
        }
    } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        result = FileResult::NotRegular;
    } else if (append && info.nNumberOfLinks > 1) {
        result = FileResult::SeveralNames;
    }
    if (result != FileResult::Ok) {
        ::CloseHandle(opened);
        return result;
    }
    handle = opened;
    openedSize = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return FileResult::Ok;
}

bool RegularFile::isOpen() const { return handle != nullptr; }

void RegularFile::close() {
    if (handle != nullptr) {
        ::CloseHandle(handle);
        handle = nullptr;
    }
}

std::optional<std::size_t> RegularFile::read(std::span<std::uint8_t> out) {
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    if (!::ReadFile(handle, out.data(), wanted, &count, nullptr)) {
        return std::nullopt;
    }
    return count;
}

bool RegularFile::appendDurably(std::span<const char> bytes) {
    // Opened with append access only, every write lands at the end of the file, also when another
    // process appends too.
    DWORD written = 0;
    if (bytes.size() > MAXDWORD ||
        !::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        return false;
    }
    return ::FlushFileBuffers(handle) != 0;
}

bool RegularFile::isNamedBy(const std::filesystem::path& path) const {
    // Opened without FILE_SHARE_DELETE the file cannot be renamed while it is open, but the name
    // may still have been taken by another file (made by someone else before this one was).
    const HANDLE named = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const bool same = ::GetFileInformationByHandle(named, &a) && ::GetFileInformationByHandle(handle, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(named);
    return same;
}

std::optional<bool> RegularFile::endsInNewline() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size)) {
        return std::nullopt;
    }
    if (size.QuadPart == 0) {
        return true;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(size.QuadPart) - 1;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    char last = 0;
    DWORD count = 0;
    if (!::ReadFile(handle, &last, 1, &count, &where) || count != 1) {
        return std::nullopt;
    }
    return last == '\n';
}

}  // namespace tarvik::files
