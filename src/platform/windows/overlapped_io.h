#pragma once

#include <optional>

#include "platform/windows/unique_handle.h"
#include "platform/windows/win32_api.h"

namespace tarvik::win32 {

// One overlapped read or write at a time on a handle opened for overlapped I/O, with the manual-
// reset event the system signals at its completion. Whoever started an operation must finish it
// (Finish or Abandon) before the buffer it named goes away: the system writes to the buffer and
// to the record until then.
class OverlappedOperation {
public:
    // Null when the event could not be created.
    static std::optional<OverlappedOperation> Create(Api& api);

    // A fresh record for the next ReadFile or WriteFile, which resets the event as it starts.
    OVERLAPPED* Prepare();

    // After ReadFile/WriteFile returned `started` for the record: the operation is under way (or
    // already done), as opposed to refused. Notes that it has to be finished.
    bool Started(BOOL started);

    // Waits until the started operation is done or `stop` is signalled, which cancels it. Either
    // way the operation is over on return. The bytes it moved, or nothing when it failed or was
    // stopped.
    std::optional<DWORD> Finish(HANDLE file, HANDLE stop);

    // Cancels the started operation, if any, and waits until it is over.
    void Abandon(HANDLE file);

    bool pending() const { return pending_; }

private:
    OverlappedOperation(Api& api, UniqueHandle event) : api_(&api), event_(std::move(event)) {}

    Api* api_;
    UniqueHandle event_;
    OVERLAPPED record_{};
    bool pending_ = false;
};

// A manual-reset event, not signalled: what Shutdown sets to end the waits of a connection.
UniqueHandle createStopEvent(Api& api);

}  // namespace tarvik::win32
