#pragma once

#include <utility>

#include "platform/windows/win32_api.h"

namespace tarvik::win32 {

// Owns one handle (a file, a device or an event) and closes it exactly once through the calls it
// was opened with. Both the null handle and INVALID_HANDLE_VALUE mean none, since CreateFileW fails
// with the one and CreateEventW with the other.
class UniqueHandle {
public:
    UniqueHandle() = default;
    UniqueHandle(Api& api, HANDLE handle) : api_(&api), handle_(valid(handle) ? handle : nullptr) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept
        : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            api_ = other.api_;
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    void reset() {
        if (handle_ != nullptr) {
            api_->CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

private:
    static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

    Api* api_ = nullptr;
    HANDLE handle_ = nullptr;
};

}  // namespace tarvik::win32
