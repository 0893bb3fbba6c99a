#include "platform/windows/overlapped_io.h"

#include <array>

namespace tarvik::win32 {

std::optional<OverlappedOperation> OverlappedOperation::Create(Api& api) {
    UniqueHandle event = createStopEvent(api);
    if (!event) {
        return std::nullopt;
    }
    return OverlappedOperation(api, std::move(event));
}

OVERLAPPED* OverlappedOperation::Prepare() {
    record_ = OVERLAPPED{};
    record_.hEvent = event_.get();
    return &record_;
}

bool OverlappedOperation::Started(BOOL started) {
    pending_ = started != FALSE || api_->GetLastError() == ERROR_IO_PENDING;
    return pending_;
}

std::optional<DWORD> OverlappedOperation::Finish(HANDLE file, HANDLE stop) {
    if (!pending_) {
        return std::nullopt;
    }
    // The completion comes first when both are signalled: a finished operation is not lost to a
    // shutdown that came meanwhile.
    const std::array<HANDLE, 2> events = {event_.get(), stop};
    const DWORD woken = api_->WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
    if (woken != WAIT_OBJECT_0) {
        Abandon(file);
        return std::nullopt;
    }
    pending_ = false;
    DWORD moved = 0;
    if (!api_->GetOverlappedResult(file, &record_, &moved, TRUE)) {
        return std::nullopt;
    }
    return moved;
}

void OverlappedOperation::Abandon(HANDLE file) {
    if (!pending_) {
        return;
    }
    pending_ = false;
    api_->CancelIoEx(file, &record_);
    // Waits for the cancellation to land: until then the system may still write to the buffer.
    DWORD moved = 0;
    api_->GetOverlappedResult(file, &record_, &moved, TRUE);
}

UniqueHandle createStopEvent(Api& api) {
    return UniqueHandle(api, api.CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

}  // namespace tarvik::win32
