/*
 * Stands in for the Win32 calls the platform layer makes (SetupAPI enumeration, HID queries,
 * overlapped file I/O, events, serial-port settings and device notifications), so tests can drive
 * devices without hardware. Every handle it hands out is a key in objects_, an Object tagged with
 * a Kind and, for files, the index of the HidCollection or Port it opened. Reads and writes queue
 * an Operation on their file. Reads finish when Feed or Receive supply data; writes finish at once
 * unless HoldWrites keeps them for CompleteWrites. Finishing fills the OVERLAPPED record and
 * signals its event, which WaitForMultipleObjects reports, and misused calls are logged in
 * misuses_ for tests to check.
 */
#include "fake_win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <utility>

namespace tarvik::testing {
namespace {

// Each thread has its own value, so an error set on one thread never shows up in another thread's
// GetLastError.
thread_local DWORD lastError = 0;

// Paths that differ only in letter case match; strings of different lengths never match.
bool sameText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

// The access bits that count for sharing checks in Shares; an open with neither bit skips those
// checks.
constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;

}  // namespace

// The new collection's index for Feed and UnplugHid is its position in the order of AddHid calls.
FakeWin32::HidCollection& FakeWin32::AddHid(HidCollection collection) {
    const std::lock_guard lock(mutex_);
    return hids_.emplace_back(std::move(collection));
}

FakeWin32::Port& FakeWin32::AddPort(Port port) {
    const std::lock_guard lock(mutex_);
    return ports_.emplace_back(std::move(port));
}

// Queues one whole input report, then finishes any pending read it can satisfy, so a read already
// waiting on its event sees the report at once.
void FakeWin32::Feed(std::size_t hidIndex, std::vector<std::uint8_t> report) {
    const std::lock_guard lock(mutex_);
    hids_.at(hidIndex).input.push_back(std::move(report));
    CompleteReads();
}

// Bytes join one stream with no report boundaries, then waiting reads and comm-event waits are
// finished where possible.
void FakeWin32::Receive(std::size_t portIndex, std::vector<std::uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    Port& port = ports_.at(portIndex);
    port.incoming.insert(port.incoming.end(), bytes.begin(), bytes.end());
    CompleteReads();
}

// Walks every pending read on every object and finishes those that available data can satisfy. A
// HID read takes exactly one queued report. A comm-event wait (eventMask set) finishes with
// EV_RXCHAR and moves no bytes, leaving the data for a later ReadFile. A port read takes as many
// bytes as fit. Reads with nothing to take stay pending. Example: 10 incoming bytes and a 4-byte
// read move 4 and leave 6.
void FakeWin32::CompleteReads() {
    for (auto& [handle, object] : objects_) {
        for (auto it = object.pending.begin(); it != object.pending.end();) {
            // Only CompleteWrites finishes writes.
            if (!it->read) {
                ++it;
                continue;
            }
            DWORD moved = 0;
            if (object.kind == Kind::HidFile && !hids_[object.device].input.empty()) {
                auto& queue = hids_[object.device].input;
                // A report longer than the buffer loses its tail. A 64-byte report read into a
                // 16-byte buffer copies 16 bytes, and the other 48 are dropped along with the
                // report.
                moved = static_cast<DWORD>(std::min<std::size_t>(queue.front().size(), it->size));
                std::memcpy(it->buffer, queue.front().data(), moved);
                queue.pop_front();
            } else if (object.kind == Kind::PortFile && !ports_[object.device].incoming.empty() &&
                       it->eventMask != nullptr) {
                *it->eventMask = EV_RXCHAR;
            } else if (object.kind == Kind::PortFile && !ports_[object.device].incoming.empty()) {
                auto& incoming = ports_[object.device].incoming;
                moved = static_cast<DWORD>(std::min<std::size_t>(incoming.size(), it->size));
                std::memcpy(it->buffer, incoming.data(), moved);
                // Consumed bytes leave the stream, so the next read starts where this one stopped.
                incoming.erase(incoming.begin(), incoming.begin() + moved);
            } else {
                ++it;
                continue;
            }
            // The record is finished before erase, because erase invalidates the reference to it.
            Complete(object, *it, ERROR_SUCCESS, moved);
            it = object.pending.erase(it);
        }
    }
}

// Fails every pending operation on the device's open files with the same code ReadFile and
// WriteFile give for an absent device. The handles stay open; only their operations end, with zero
// bytes moved.
void FakeWin32::UnplugFiles(Kind kind, std::size_t device) {
    const DWORD error = kind == Kind::HidFile ? ERROR_DEVICE_NOT_CONNECTED : ERROR_BAD_COMMAND;
    for (auto& [handle, object] : objects_) {
        if (object.kind == kind && object.device == device) {
            for (Operation& operation : object.pending) {
                Complete(object, operation, error, 0);
            }
            object.pending.clear();
        }
    }
}

// Marks the collection absent, so new opens, reads and writes fail, and aborts whatever is already
// pending on it.
void FakeWin32::UnplugHid(std::size_t index) {
    const std::lock_guard lock(mutex_);
    hids_.at(index).present = false;
    UnplugFiles(Kind::HidFile, index);
}

void FakeWin32::UnplugPort(std::size_t index) {
    const std::lock_guard lock(mutex_);
    ports_.at(index).present = false;
    UnplugFiles(Kind::PortFile, index);
}

// Opens the path as another client would, through this fake's own CreateFileW, so a test can
// occupy a device and provoke sharing failures. The handle is an ordinary entry in objects_ and is
// released with CloseHandle.
HANDLE FakeWin32::HoldElsewhere(const std::wstring& path, DWORD access, DWORD share) {
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// While writes are held, WriteFile leaves each write pending and reports ERROR_IO_PENDING until
// CompleteWrites runs.
void FakeWin32::HoldWrites(bool hold) {
    const std::lock_guard lock(mutex_);
    holdWrites_ = hold;
}

// Finishes every pending write on every file. moved caps the count that is delivered and reported;
// without it, each write delivers its full size. HID writes land whole in interruptWrites, and
// port writes append to the port's sent stream. Example: moved 3 on a 5-byte write delivers the
// first 3 bytes and reports 3 transferred.
void FakeWin32::CompleteWrites(std::optional<DWORD> moved) {
    const std::lock_guard lock(mutex_);
    for (auto& [handle, object] : objects_) {
        for (auto it = object.pending.begin(); it != object.pending.end();) {
            if (it->read) {
                ++it;
                continue;
            }
            // The min keeps a larger moved from reaching past the write's own bytes.
            const DWORD count = std::min<DWORD>(moved.value_or(it->size), it->size);
            const std::vector<std::uint8_t> bytes(it->bytes.begin(), it->bytes.begin() + count);
            if (object.kind == Kind::HidFile) {
                hids_[object.device].interruptWrites.push_back(bytes);
            } else {
                auto& sent = ports_[object.device].sent;
                sent.insert(sent.end(), bytes.begin(), bytes.end());
            }
            Complete(object, *it, ERROR_SUCCESS, count);
            it = object.pending.erase(it);
        }
    }
}

// Counts every live object, including events, device sets, preparsed data and notifications, not
// only files, so leaked handles of any kind show up.
std::size_t FakeWin32::OpenHandles() const {
    const std::lock_guard lock(mutex_);
    return objects_.size();
}

std::size_t FakeWin32::PendingOperations() const {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [handle, object] : objects_) {
        count += object.pending.size();
    }
    return count;
}

// Each of these accessors returns a copy taken under the lock, so a test can inspect it while
// other threads keep calling the fake.
std::vector<std::wstring> FakeWin32::Misuses() const {
    const std::lock_guard lock(mutex_);
    return misuses_;
}

std::vector<FakeWin32::Notification> FakeWin32::Notifications() const {
    const std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<FakeWin32::SetRequest> FakeWin32::SetRequests() const {
    const std::lock_guard lock(mutex_);
    return setRequests_;
}

std::vector<FakeWin32::OpenRequest> FakeWin32::OpenRequests() const {
    const std::lock_guard lock(mutex_);
    return openRequests_;
}

std::size_t FakeWin32::CancelCalls() const {
    const std::lock_guard lock(mutex_);
    return cancelCalls_;
}

// Handles are successive values of nextHandle_, stepped by 4. Each one is a key into objects_ and
// stands for its object until that object is erased; preparsed-data pointers are handed out the
// same way.
HANDLE FakeWin32::NewHandle(Object object) {
    const HANDLE handle = reinterpret_cast<HANDLE>(nextHandle_);
    nextHandle_ += 4;
    objects_.emplace(handle, std::move(object));
    return handle;
}

// Returns null for an unknown handle and also for one of another Kind, so a HID call made on a
// port handle behaves as if no handle was given.
FakeWin32::Object* FakeWin32::Find(HANDLE handle, Kind kind) {
    const auto found = objects_.find(handle);
    if (found == objects_.end() || found->second.kind != kind) {
        return nullptr;
    }
    return &found->second;
}

// Records the error as this thread's last error; the return value repeats it.
DWORD FakeWin32::Fail(DWORD error) {
    lastError = error;
    return error;
}

// Puts the status into Internal and the byte count into InternalHigh, where GetOverlappedResult
// and ReadFile read them back. It then signals the record's event if that event is one of this
// fake's events.
void FakeWin32::Complete(Object&, Operation& operation, DWORD status, DWORD moved) {
    operation.overlapped->Internal = status;
    operation.overlapped->InternalHigh = moved;
    if (Object* event = Find(operation.overlapped->hEvent, Kind::Event)) {
        event->signalled = true;
    }
}

// Decides whether a new open with this access and share mode may coexist with every existing open
// of the same device. A serial port allows no second open at all. For HID, the existing open's
// share mode must allow the new access, and the new share mode must allow the existing access.
// Example: an existing read-write open that shares only reads refuses a new GENERIC_WRITE open.
bool FakeWin32::Shares(bool hidDevice, std::size_t device, DWORD access, DWORD share) const {
    for (const auto& [handle, object] : objects_) {
        if (object.kind != (hidDevice ? Kind::HidFile : Kind::PortFile) || object.device != device) {
            continue;
        }
        // A serial port's driver takes one open at a time, with or without access rights.
        if (!hidDevice) {
            return false;
        }
        // Opens without data access take part in no sharing check.
        if ((access & kDataAccess) == 0 || (object.access & kDataAccess) == 0) {
            continue;
        }
        if (((access & GENERIC_READ) != 0 && (object.share & FILE_SHARE_READ) == 0) ||
            ((access & GENERIC_WRITE) != 0 && (object.share & FILE_SHARE_WRITE) == 0) ||
            ((object.access & GENERIC_READ) != 0 && (share & FILE_SHARE_READ) == 0) ||
            ((object.access & GENERIC_WRITE) != 0 && (share & FILE_SHARE_WRITE) == 0)) {
            return false;
        }
    }
    return true;
}

// Builds a device set as a list of indexes into hids_ or ports_. Three class and flag pairs are
// understood: the HID interface class and the COM port interface class, both with
// DIGCF_DEVICEINTERFACE, and the Ports setup class without it. Any other pair fails with
// ERROR_INVALID_PARAMETER. DIGCF_PRESENT leaves out absent devices, and without it absent ones are
// listed too. Each request is logged in setRequests_, even one that fails.
HDEVINFO FakeWin32::SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND, DWORD flags) {
    const std::lock_guard lock(mutex_);
    setRequests_.push_back(SetRequest{*classGuid, flags});
    Object set;
    set.kind = Kind::DeviceSet;
    const bool present = (flags & DIGCF_PRESENT) != 0;
    set.interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    if (set.interfaces && IsEqualGUID(*classGuid, win32::kHidInterfaceGuid)) {
        set.ofHids = true;
        for (std::size_t i = 0; i < hids_.size(); ++i) {
            if (hids_[i].present || !present) {
                set.entries.push_back(i);
            }
        }
    } else if (set.interfaces && IsEqualGUID(*classGuid, win32::kComPortInterfaceGuid)) {
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            // Only ports with an interfacePath belong to the interface set.
            if ((ports_[i].present || !present) && !ports_[i].interfacePath.empty()) {
                set.entries.push_back(i);
            }
        }
    } else if (!set.interfaces && IsEqualGUID(*classGuid, win32::kPortsClassGuid)) {
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (ports_[i].present || !present) {
                set.entries.push_back(i);
            }
        }
    } else {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return NewHandle(std::move(set));
}

// Stores the position in the set in Reserved, which SetupDiGetDeviceInterfaceDetailW reads back as
// its entry index; the interface class argument takes no part. An index past the end gives
// ERROR_NO_MORE_ITEMS, which is how the caller's enumeration loop learns to stop.
BOOL FakeWin32::SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                            PSP_DEVICE_INTERFACE_DATA data) {
    const std::lock_guard lock(mutex_);
    Object* object = Find(set, Kind::DeviceSet);
    if (object == nullptr || !object->interfaces || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        misuses_.push_back(L"SetupDiEnumDeviceInterfaces on a wrong set or record");
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= object->entries.size()) {
        Fail(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->Reserved = index;
    return TRUE;
}

// Supports the two-call sizing pattern. A call with no buffer, or one that is too short, reports
// the needed size and fails with ERROR_INSUFFICIENT_BUFFER; a call with enough room copies the
// path. The detail call also copies the entry index into the device record for later property
// lookups.
BOOL FakeWin32::SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                                 PDWORD requiredSize, PSP_DEVINFO_DATA device) {
    const std::lock_guard lock(mutex_);
    Object* object = Find(set, Kind::DeviceSet);
    if (object == nullptr || data->Reserved >= object->entries.size()) {
        misuses_.push_back(L"SetupDiGetDeviceInterfaceDetailW on a wrong set or record");
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::size_t entry = object->entries[data->Reserved];
    const std::wstring& path = object->ofHids ? hids_[entry].path : ports_[entry].interfacePath;
    // The needed size is the offset of DevicePath plus the path and its terminator in WCHARs.
    // Example: a 20-character path needs the offset plus 42 bytes.
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail == nullptr || detailSize < needed) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize is checked only once the buffer is big enough, because the sizing call passes no
    // record.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        misuses_.push_back(L"detail record with a wrong size field");
        Fail(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    if (device != nullptr) {
        device->Reserved = data->Reserved;
    }
    return TRUE;
}

// Works like the interface enumeration but accepts any set, so the Ports class set can be walked
// too. Reserved again carries the entry index.
BOOL FakeWin32::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device) {
    const std::lock_guard lock(mutex_);
    Object* object = Find(set, Kind::DeviceSet);
    if (object == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
        misuses_.push_back(L"SetupDiEnumDeviceInfo on a wrong set or record");
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= object->entries.size()) {
        Fail(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    device->Reserved = index;
    return TRUE;
}

// Only SPDRP_FRIENDLYNAME of a port set is served. HID sets, other properties and ports with no
// friendly name fail with ERROR_INVALID_DATA. It follows the same sizing pattern as the detail
// call. Example: a 15-character name needs 32 bytes including the terminator.
BOOL FakeWin32::SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                                  PDWORD type, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize) {
    const std::lock_guard lock(mutex_);
    Object* object = Find(set, Kind::DeviceSet);
    if (object == nullptr || object->ofHids || device->Reserved >= object->entries.size() ||
        property != SPDRP_FRIENDLYNAME) {
        Fail(ERROR_INVALID_DATA);
        return FALSE;
    }
    const std::wstring& name = ports_[object->entries[device->Reserved]].friendlyName;
    if (name.empty()) {
        Fail(ERROR_INVALID_DATA);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (bufferSize < needed) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), needed);
    if (type != nullptr) {
        *type = REG_SZ;
    }
    return TRUE;
}

// A handle of another kind is logged as a misuse and left alone. Sets must be freed here, because
// CloseHandle refuses them.
BOOL FakeWin32::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    const std::lock_guard lock(mutex_);
    if (Find(set, Kind::DeviceSet) == nullptr) {
        misuses_.push_back(L"SetupDiDestroyDeviceInfoList of no set");
        return FALSE;
    }
    objects_.erase(set);
    return TRUE;
}

// The record's Size field must be set. An absent collection fails without a misuse entry, and the
// version number is a fixed value.
BOOLEAN FakeWin32::HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(device, Kind::HidFile);
    if (file == nullptr || attributes->Size != sizeof(HIDD_ATTRIBUTES)) {
        misuses_.push_back(L"HidD_GetAttributes on no HID handle or a wrong record");
        return FALSE;
    }
    const HidCollection& collection = hids_[file->device];
    if (!collection.present) {
        return FALSE;
    }
    attributes->VendorID = collection.vendorId;
    attributes->ProductID = collection.productId;
    attributes->VersionNumber = 0x0100;
    return TRUE;
}

// The preparsed-data pointer is a handle from NewHandle. HidP_GetCaps and HidD_FreePreparsedData
// find it in objects_, and a leaked one shows in OpenHandles. The call fails for an absent
// collection or one whose capsReadable is false.
BOOLEAN FakeWin32::HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(device, Kind::HidFile);
    if (file == nullptr || !hids_[file->device].present || !hids_[file->device].capsReadable) {
        return FALSE;
    }
    Object preparsed;
    preparsed.kind = Kind::Preparsed;
    preparsed.device = file->device;
    *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(NewHandle(std::move(preparsed)));
    return TRUE;
}

// Only the three report lengths are filled in; every other caps field stays zero.
NTSTATUS FakeWin32::HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
    const std::lock_guard lock(mutex_);
    Object* preparsed = Find(reinterpret_cast<HANDLE>(data), Kind::Preparsed);
    if (preparsed == nullptr) {
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    }
    const HidCollection& collection = hids_[preparsed->device];
    *caps = HIDP_CAPS{};
    caps->InputReportByteLength = collection.inputLength;
    caps->OutputReportByteLength = collection.outputLength;
    caps->FeatureReportByteLength = collection.featureLength;
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN FakeWin32::HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
    const std::lock_guard lock(mutex_);
    if (Find(reinterpret_cast<HANDLE>(data), Kind::Preparsed) == nullptr) {
        misuses_.push_back(L"HidD_FreePreparsedData of nothing");
        return FALSE;
    }
    objects_.erase(reinterpret_cast<HANDLE>(data));
    return TRUE;
}

// This is the control-channel output path. It needs a write handle and exactly outputLength bytes.
// An accepted report is recorded in controlWrites even when setOutputReportResult makes the call
// report failure.
BOOLEAN FakeWin32::HidD_SetOutputReport(HANDLE device, PVOID report, ULONG length) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(device, Kind::HidFile);
    if (file == nullptr || (file->access & GENERIC_WRITE) == 0) {
        misuses_.push_back(L"HidD_SetOutputReport without a write handle");
        return FALSE;
    }
    HidCollection& collection = hids_[file->device];
    if (!collection.present || length != collection.outputLength) {
        return FALSE;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(report);
    collection.controlWrites.emplace_back(bytes, bytes + length);
    return setOutputReportResult;
}

HANDLE FakeWin32::CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                              DWORD flags, HANDLE) {
    const std::lock_guard lock(mutex_);
    const std::wstring path(name);
    openRequests_.push_back(OpenRequest{path, access, share, flags});
    if (disposition != OPEN_EXISTING) {
        misuses_.push_back(L"CreateFileW that may create a file");
    }
    Object file;
    file.access = access;
    file.share = share;
    // Only handles opened with FILE_FLAG_OVERLAPPED may use ReadFile and WriteFile here.
    file.overlappedIo = (flags & FILE_FLAG_OVERLAPPED) != 0;
    bool found = false;
    for (std::size_t i = 0; i < hids_.size() && !found; ++i) {
        if (sameText(hids_[i].path, path)) {
            if (!hids_[i].present) {
                // A matching but absent collection is not opened; unless a port matches the path,
                // the open fails with ERROR_FILE_NOT_FOUND.
                break;
            }
            if (!Shares(true, i, access, share)) {
                Fail(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
            file.kind = Kind::HidFile;
            file.device = i;
            found = true;
        }
    }
    for (std::size_t i = 0; i < ports_.size() && !found; ++i) {
        if (sameText(L"\\\\.\\" + ports_[i].name, path)) {
            if (!ports_[i].present) {
                break;
            }
            if (!Shares(false, i, access, share)) {
                Fail(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            file.kind = Kind::PortFile;
            file.device = i;
            found = true;
        }
    }
    if (!found) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return NewHandle(std::move(file));
}

// Accepts only overlapped reads on HID or port handles. The checks run in this order: misuse, read
// access, the refuseReads injection, presence, and then, for HID, a buffer at least inputLength
// long. If the read finishes during the call, it returns TRUE with the byte count; otherwise it
// returns ERROR_IO_PENDING.
BOOL FakeWin32::ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    const std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end() || (found->second.kind != Kind::HidFile && found->second.kind != Kind::PortFile) ||
        overlapped == nullptr || !found->second.overlappedIo) {
        misuses_.push_back(L"ReadFile on no overlapped file");
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Object& file = found->second;
    if ((file.access & GENERIC_READ) == 0) {
        Fail(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (refuseReads != 0) {
        Fail(refuseReads);
        return FALSE;
    }
    const bool hid = file.kind == Kind::HidFile;
    if (hid ? !hids_[file.device].present : !ports_[file.device].present) {
        Fail(hid ? ERROR_DEVICE_NOT_CONNECTED : ERROR_BAD_COMMAND);
        return FALSE;
    }
    if (hid && size < hids_[file.device].inputLength) {
        Fail(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // The event is reset before queuing, so a signal left from an earlier operation cannot wake
    // the caller for this one.
    if (Object* event = Find(overlapped->hEvent, Kind::Event)) {
        event->signalled = false;
    }
    file.pending.push_back(Operation{overlapped, true, static_cast<std::uint8_t*>(buffer), {}, size, nullptr});
    // Each unit of emptyReads makes one read finish at once with zero bytes, as a serial read
    // timeout would.
    if (!hid && ports_[file.device].emptyReads > 0) {
        --ports_[file.device].emptyReads;
        Complete(file, file.pending.back(), ERROR_SUCCESS, 0);
        file.pending.pop_back();
        *read = 0;
        return TRUE;
    }
    CompleteReads();
    // CompleteReads may also have finished other reads, so the call looks for this record to learn
    // whether this read is done.
    if (std::none_of(file.pending.begin(), file.pending.end(),
                     [&](const Operation& operation) { return operation.overlapped == overlapped; })) {
        *read = static_cast<DWORD>(overlapped->InternalHigh);
        return TRUE;
    }
    Fail(ERROR_IO_PENDING);
    return FALSE;
}

// Runs the same checks as ReadFile, using refuseWrites, and HID writes must be exactly
// outputLength bytes. Unless writes are held, every pending write on every file is finished here,
// and the call reports size bytes written.
BOOL FakeWin32::WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    const std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end() || (found->second.kind != Kind::HidFile && found->second.kind != Kind::PortFile) ||
        overlapped == nullptr || !found->second.overlappedIo) {
        misuses_.push_back(L"WriteFile on no overlapped file");
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Object& file = found->second;
    if ((file.access & GENERIC_WRITE) == 0) {
        Fail(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (refuseWrites != 0) {
        Fail(refuseWrites);
        return FALSE;
    }
    const bool hid = file.kind == Kind::HidFile;
    if (hid ? !hids_[file.device].present : !ports_[file.device].present) {
        Fail(hid ? ERROR_DEVICE_NOT_CONNECTED : ERROR_BAD_COMMAND);
        return FALSE;
    }
    // The system takes HID output reports of exactly the collection's length.
    if (hid && size != hids_[file.device].outputLength) {
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Object* event = Find(overlapped->hEvent, Kind::Event)) {
        event->signalled = false;
    }
    // The data is copied into the Operation now, so CompleteWrites delivers what was passed even
    // if the caller's buffer changes later.
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    file.pending.push_back(
        Operation{overlapped, false, nullptr, std::vector<std::uint8_t>(bytes, bytes + size), size, nullptr});
    // A held write keeps its copied bytes until CompleteWrites or a cancel ends it.
    if (holdWrites_) {
        Fail(ERROR_IO_PENDING);
        return FALSE;
    }
    CompleteWrites();
    *written = size;
    return TRUE;
}

// Never blocks. A record still pending on the handle fails with ERROR_IO_INCOMPLETE, and asking to
// wait for it is logged as a misuse. Otherwise the call reports InternalHigh and fails with the
// stored status if that is not success, for example ERROR_OPERATION_ABORTED after a cancel.
BOOL FakeWin32::GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    const std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) {
        misuses_.push_back(L"GetOverlappedResult on no file");
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto& pending = found->second.pending;
    if (std::any_of(pending.begin(), pending.end(),
                    [&](const Operation& operation) { return operation.overlapped == overlapped; })) {
        if (wait) {
            misuses_.push_back(L"GetOverlappedResult waits for an operation nothing ends");
        }
        Fail(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (overlapped->Internal != ERROR_SUCCESS) {
        Fail(static_cast<DWORD>(overlapped->Internal));
        return FALSE;
    }
    return TRUE;
}

// A null overlapped cancels every pending operation on the handle; otherwise only the matching
// record is cancelled. Each cancelled operation finishes with ERROR_OPERATION_ABORTED and zero
// bytes, which signals its event. With nothing to cancel, the call fails with ERROR_NOT_FOUND.
// cancelCalls_ counts every call, including the failed ones.
BOOL FakeWin32::CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    const std::lock_guard lock(mutex_);
    ++cancelCalls_;
    auto found = objects_.find(handle);
    if (found == objects_.end()) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Object& file = found->second;
    bool cancelled = false;
    for (auto it = file.pending.begin(); it != file.pending.end();) {
        if (overlapped == nullptr || it->overlapped == overlapped) {
            Complete(file, *it, ERROR_OPERATION_ABORTED, 0);
            it = file.pending.erase(it);
            cancelled = true;
        } else {
            ++it;
        }
    }
    if (!cancelled) {
        Fail(ERROR_NOT_FOUND);
    }
    return cancelled ? TRUE : FALSE;
}

// Closes files and events only. Device sets, preparsed data and notifications have their own
// release calls and are refused here.
BOOL FakeWin32::CloseHandle(HANDLE handle) {
    const std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end() || found->second.kind == Kind::DeviceSet || found->second.kind == Kind::Preparsed ||
        found->second.kind == Kind::Notification) {
        misuses_.push_back(L"CloseHandle of no handle, or of one with its own release");
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!found->second.pending.empty()) {
        // The system would still write to the buffer and record of such an operation.
        misuses_.push_back(L"CloseHandle with I/O pending");
    }
    // The pending records go with the object, so no later call can finish them.
    objects_.erase(found);
    return TRUE;
}

// No lock is needed, because the value is kept per thread.
DWORD FakeWin32::GetLastError() {
    return lastError;
}

// failEvents makes that many calls fail, one per call, with ERROR_NOT_ENOUGH_MEMORY and a null
// handle. An auto-reset event is logged as a misuse, since WaitForMultipleObjects here never
// clears a signal.
HANDLE FakeWin32::CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
    const std::lock_guard lock(mutex_);
    if (failEvents > 0) {
        --failEvents;
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!manualReset) {
        misuses_.push_back(L"an auto-reset event");
    }
    Object event;
    event.kind = Kind::Event;
    event.signalled = initialState != FALSE;
    return NewHandle(std::move(event));
}

BOOL FakeWin32::SetEvent(HANDLE handle) {
    const std::lock_guard lock(mutex_);
    Object* event = Find(handle, Kind::Event);
    if (event == nullptr) {
        misuses_.push_back(L"SetEvent of no event");
        return FALSE;
    }
    event->signalled = true;
    return TRUE;
}

BOOL FakeWin32::ResetEvent(HANDLE handle) {
    const std::lock_guard lock(mutex_);
    Object* event = Find(handle, Kind::Event);
    if (event == nullptr) {
        misuses_.push_back(L"ResetEvent of no event");
        return FALSE;
    }
    event->signalled = false;
    return TRUE;
}

// Returns WAIT_OBJECT_0 plus the index of the first signalled event in handle order. If none is
// signalled, it runs the whileBlocked hook once and checks again. With no hook, or still no
// signal, the wait is logged as one nothing ends and fails. Every handle must be one of this
// fake's events. Waiting for all, or with a time limit, is logged as a misuse, but the scan still
// runs.
DWORD FakeWin32::WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    std::unique_lock lock(mutex_);
    if (waitAll || milliseconds != INFINITE) {
        misuses_.push_back(L"a wait for all, or with a time limit");
    }
    for (int round = 0; round < 2; ++round) {
        for (DWORD i = 0; i < count; ++i) {
            const Object* event = Find(handles[i], Kind::Event);
            if (event == nullptr) {
                misuses_.push_back(L"a wait for no event");
                Fail(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            if (event->signalled) {
                return WAIT_OBJECT_0 + i;
            }
        }
        // The hook is taken and cleared before it runs, so each hook serves a single wait; the
        // hook may install another one for a later wait.
        std::function<void()> step = std::move(whileBlocked);
        whileBlocked = nullptr;
        if (!step) {
            break;
        }
        // The lock is released while the hook runs, so the hook's own calls into the fake, such as
        // Feed, can take it.
        lock.unlock();
        step();
        lock.lock();
    }
    misuses_.push_back(L"a wait that nothing ends");
    Fail(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

// Reports the last DCB stored by SetCommState. A handle that is not a port, or a port that is
// absent, gives ERROR_BAD_COMMAND.
BOOL FakeWin32::GetCommState(HANDLE handle, LPDCB dcb) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(handle, Kind::PortFile);
    if (file == nullptr || !ports_[file->device].present) {
        Fail(ERROR_BAD_COMMAND);
        return FALSE;
    }
    *dcb = ports_[file->device].dcb;
    return TRUE;
}

// A baud rate listed in refusedRates fails with ERROR_INVALID_PARAMETER and keeps the stored DCB
// as it was; otherwise the whole DCB is stored.
BOOL FakeWin32::SetCommState(HANDLE handle, LPDCB dcb) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(handle, Kind::PortFile);
    if (file == nullptr || !ports_[file->device].present) {
        Fail(ERROR_BAD_COMMAND);
        return FALSE;
    }
    Port& port = ports_[file->device];
    if (std::find(port.refusedRates.begin(), port.refusedRates.end(), dcb->BaudRate) != port.refusedRates.end()) {
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    port.dcb = *dcb;
    return TRUE;
}

// SetupComm and SetCommTimeouts only record the requested values for tests to inspect, and they
// work even on an absent port.
BOOL FakeWin32::SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(handle, Kind::PortFile);
    if (file == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ports_[file->device].inQueue = inQueue;
    ports_[file->device].outQueue = outQueue;
    return TRUE;
}

BOOL FakeWin32::SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(handle, Kind::PortFile);
    if (file == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ports_[file->device].timeouts = *timeouts;
    return TRUE;
}

// Returns the port's accumulated error bits and clears them, so each set of errors is reported
// once. A supplied COMSTAT is zeroed, so it shows no queued bytes even when incoming holds data.
BOOL FakeWin32::ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(handle, Kind::PortFile);
    if (file == nullptr || !ports_[file->device].present) {
        Fail(ERROR_BAD_COMMAND);
        return FALSE;
    }
    *errors = std::exchange(ports_[file->device].errors, 0);
    if (status != nullptr) {
        *status = COMSTAT{};
    }
    return TRUE;
}

// Every purge is logged in purges. PURGE_RXCLEAR drops incoming data. PURGE_RXABORT and
// PURGE_TXABORT abort this handle's pending reads and writes with ERROR_OPERATION_ABORTED;
// comm-event waits count as reads.
BOOL FakeWin32::PurgeComm(HANDLE handle, DWORD flags) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(handle, Kind::PortFile);
    if (file == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Port& port = ports_[file->device];
    port.purges.push_back(flags);
    if ((flags & PURGE_RXCLEAR) != 0) {
        port.incoming.clear();
    }
    for (auto it = file->pending.begin(); it != file->pending.end();) {
        if ((it->read && (flags & PURGE_RXABORT) != 0) || (!it->read && (flags & PURGE_TXABORT) != 0)) {
            Complete(*file, *it, ERROR_OPERATION_ABORTED, 0);
            it = file->pending.erase(it);
        } else {
            ++it;
        }
    }
    return TRUE;
}

// WaitCommEvent requires EV_RXCHAR in the mask stored here.
BOOL FakeWin32::SetCommMask(HANDLE handle, DWORD mask) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(handle, Kind::PortFile);
    if (file == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ports_[file->device].eventMask = mask;
    return TRUE;
}

// The wait is queued as a read with no buffer and with mask as its eventMask, so CompleteReads
// treats it as an event wait. If data is already waiting, the wait finishes at once, writing
// EV_RXCHAR to mask and taking no bytes; otherwise it stays pending until Receive.
BOOL FakeWin32::WaitCommEvent(HANDLE handle, LPDWORD mask, LPOVERLAPPED overlapped) {
    const std::lock_guard lock(mutex_);
    Object* file = Find(handle, Kind::PortFile);
    if (file == nullptr || overlapped == nullptr || (ports_[file->device].eventMask & EV_RXCHAR) == 0) {
        misuses_.push_back(L"WaitCommEvent on no port, not overlapped, or for no event");
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ports_[file->device].present) {
        Fail(ERROR_BAD_COMMAND);
        return FALSE;
    }
    if (Object* event = Find(overlapped->hEvent, Kind::Event)) {
        event->signalled = false;
    }
    file->pending.push_back(Operation{overlapped, true, nullptr, {}, 0, mask});
    CompleteReads();
    // The wait was the last record pushed, so if it is no longer last, or the list is empty,
    // CompleteReads has finished it.
    if (file->pending.empty() || file->pending.back().overlapped != overlapped) {
        return TRUE;
    }
    Fail(ERROR_IO_PENDING);
    return FALSE;
}

// Reads the filter as a device-interface broadcast record and logs its class GUID, size and device
// type, together with the recipient and flags. The handle's device field holds the log index.
// While refuseNotifications is set, calls fail with ERROR_INVALID_DATA and a null handle.
HDEVNOTIFY FakeWin32::RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    const std::lock_guard lock(mutex_);
    if (refuseNotifications) {
        Fail(ERROR_INVALID_DATA);
        return nullptr;
    }
    const auto* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    notifications_.push_back(
        Notification{recipient, record->dbcc_classguid, record->dbcc_size, record->dbcc_devicetype, flags});
    Object notification;
    notification.kind = Kind::Notification;
    notification.device = notifications_.size() - 1;
    return NewHandle(std::move(notification));
}

// Only notification handles are accepted; anything else is logged as a misuse and left alone.
BOOL FakeWin32::UnregisterDeviceNotification(HDEVNOTIFY notification) {
    const std::lock_guard lock(mutex_);
    if (Find(notification, Kind::Notification) == nullptr) {
        misuses_.push_back(L"UnregisterDeviceNotification of nothing");
        return FALSE;
    }
    objects_.erase(notification);
    return TRUE;
}

}  // namespace tarvik::testing
