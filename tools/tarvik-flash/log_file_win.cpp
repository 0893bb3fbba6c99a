#include <windows.h>

#include <string>

#include "log_file.h"
#include "package/utf8_path.h"

namespace tarvik::flash {
namespace {

class WindowsLogFile final : public LogFile {
public:
    explicit WindowsLogFile(HANDLE handleIn) : handle(handleIn) {}
    ~WindowsLogFile() override { ::CloseHandle(handle); }
    WindowsLogFile(const WindowsLogFile&) = delete;
    WindowsLogFile& operator=(const WindowsLogFile&) = delete;

    bool append(std::string_view line) override {
        std::string whole(line);
        whole += '\n';
        // Opened with append access only, every write lands at the end of the file, also when
        // another process appends too; a write cut short (a full disk) is reported, never retried.
        DWORD written = 0;
        if (whole.size() > MAXDWORD ||
            !::WriteFile(handle, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr) ||
            written != whole.size()) {
            return false;
        }
        return ::FlushFileBuffers(handle) != 0;
    }

private:
    HANDLE handle;
};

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
    return message.empty() ? "error " + std::to_string(code) : utf8Path(std::filesystem::path(message));
}

}  // namespace

std::unique_ptr<LogFile> openLogFile(const std::string& path, std::string& error) {
    const HANDLE handle = ::CreateFileW(pathFromUtf8(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = systemMessage(::GetLastError());
        return nullptr;
    }
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        error = "not a regular file";
        return nullptr;
    }
    return std::make_unique<WindowsLogFile>(handle);
}

}  // namespace tarvik::flash
