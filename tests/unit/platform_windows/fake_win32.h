#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/win32_api.h"

namespace tarvik::testing {

// The system as the Windows backends see it, played in memory: HID collections and COM ports that
// tests plug in, unplug, feed and read back, with the system's rules for sharing, overlapped I/O,
// cancellation and device setup sets. Events are its own: a wait that no event would ever end runs
// the test's `whileBlocked` step once, and is noted as a misuse when that does not end it either.
// Every call is safe from any thread.
class FakeWin32 final : public win32::Api {
public:
    struct HidCollection {
        std::wstring path;
        USHORT vendorId = 0;
        USHORT productId = 0;
        USHORT inputLength = 0;
        USHORT outputLength = 0;
        USHORT featureLength = 0;
        bool capsReadable = true;
        bool present = true;
        // Input reports waiting for a read, and what the collection was sent.
        std::deque<std::vector<std::uint8_t>> input;
        std::vector<std::vector<std::uint8_t>> interruptWrites;
        std::vector<std::vector<std::uint8_t>> controlWrites;
    };

    struct Port {
        std::wstring friendlyName;  // empty: the device has none
        std::wstring name;          // opened as \\.\<name>
        std::wstring interfacePath; // its COM port interface
        bool present = true;
        DCB dcb{};
        DWORD inQueue = 0;
        DWORD outQueue = 0;
        COMMTIMEOUTS timeouts{};
        std::vector<std::uint8_t> incoming;
        std::vector<std::uint8_t> sent;
        DWORD errors = 0;
        std::vector<DWORD> purges;
        DWORD eventMask = 0;
        // Reads that finish at once with nothing, as a read that may not wait does without bytes.
        int emptyReads = 0;
        // Rates SetCommState refuses.
        std::vector<DWORD> refusedRates;
    };

    struct Notification {
        HANDLE recipient = nullptr;
        GUID classGuid{};
        DWORD size = 0;
        DWORD deviceType = 0;
        DWORD flags = 0;
    };

    struct SetRequest {
        GUID guid{};
        DWORD flags = 0;
    };

    // Set-up and inspection, under the fake's lock.
    HidCollection& AddHid(HidCollection collection);
    Port& AddPort(Port port);
    HidCollection& hid(std::size_t index) { return hids_.at(index); }
    Port& port(std::size_t index) { return ports_.at(index); }

    // Hands an input report to the collection: to the pending read if there is one.
    void Feed(std::size_t hidIndex, std::vector<std::uint8_t> report);
    // Bytes arrive at a port: into the pending read if there is one.
    void Receive(std::size_t portIndex, std::vector<std::uint8_t> bytes);
    // The device goes: pending I/O on it fails, it opens no more.
    void UnplugHid(std::size_t index);
    void UnplugPort(std::size_t index);
    // Another program opens the collection (with the given sharing) or the port, until Release.
    HANDLE HoldElsewhere(const std::wstring& path, DWORD access, DWORD share);
    void Release(HANDLE handle) { CloseHandle(handle); }

    // While set, writes stay pending until CompleteWrites; a completion may move fewer bytes.
    void HoldWrites(bool hold);
    void CompleteWrites(std::optional<DWORD> moved = std::nullopt);
    // The next CreateEventW calls fail; reads or writes are refused at once with this error.
    int failEvents = 0;
    DWORD refuseReads = 0;
    DWORD refuseWrites = 0;
    BOOLEAN setOutputReportResult = TRUE;
    bool refuseNotifications = false;
    // Run once by a wait that nothing would end.
    std::function<void()> whileBlocked;

    std::size_t OpenHandles() const;
    std::size_t PendingOperations() const;
    std::vector<std::wstring> Misuses() const;
    std::vector<Notification> Notifications() const;
    std::vector<SetRequest> SetRequests() const;
    // The access, sharing and flags of every CreateFileW, in order.
    struct OpenRequest {
        std::wstring name;
        DWORD access = 0;
        DWORD share = 0;
        DWORD flags = 0;
    };
    std::vector<OpenRequest> OpenRequests() const;
    std::size_t CancelCalls() const;

    // win32::Api
    HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags) override;
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interfaceGuid, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA data) override;
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                          PDWORD requiredSize, PSP_DEVINFO_DATA device) override;
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device) override;
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, PDWORD type,
                                           PBYTE buffer, DWORD bufferSize, PDWORD requiredSize) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;
    BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) override;
    BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) override;
    NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) override;
    BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) override;
    BOOLEAN HidD_SetOutputReport(HANDLE device, PVOID report, ULONG length) override;
    HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                       DWORD flags, HANDLE templateFile) override;
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) override;
    BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) override;
    BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) override;
    BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) override;
    BOOL CloseHandle(HANDLE object) override;
    DWORD GetLastError() override;
    HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name) override;
    BOOL SetEvent(HANDLE event) override;
    BOOL ResetEvent(HANDLE event) override;
    DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) override;
    BOOL GetCommState(HANDLE port, LPDCB dcb) override;
    BOOL SetCommState(HANDLE port, LPDCB dcb) override;
    BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue) override;
    BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) override;
    BOOL ClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT status) override;
    BOOL PurgeComm(HANDLE port, DWORD flags) override;
    BOOL SetCommMask(HANDLE port, DWORD mask) override;
    BOOL WaitCommEvent(HANDLE port, LPDWORD mask, LPOVERLAPPED overlapped) override;
    HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) override;
    BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) override;

private:
    enum class Kind { Event, HidFile, PortFile, DeviceSet, Preparsed, Notification };
    struct Operation {
        OVERLAPPED* overlapped = nullptr;
        bool read = true;
        std::uint8_t* buffer = nullptr;  // reads
        std::vector<std::uint8_t> bytes; // writes
        DWORD size = 0;
        DWORD* eventMask = nullptr;      // a wait for a port event, which counts as a read
    };
    struct Object {
        Kind kind = Kind::Event;
        std::size_t device = 0;  // hids_/ports_ index, or the set's entries' device kind
        DWORD access = 0;
        DWORD share = 0;
        bool overlappedIo = false;
        bool signalled = false;
        std::vector<Operation> pending;
        // Device sets: the entries, as indices into hids_ (HID interfaces) or ports_.
        bool ofHids = false;
        bool interfaces = false;
        std::vector<std::size_t> entries;
    };

    HANDLE NewHandle(Object object);
    Object* Find(HANDLE handle, Kind kind);
    DWORD Fail(DWORD error);
    void Complete(Object& file, Operation& operation, DWORD status, DWORD moved);
    void CompleteReads();
    bool Shares(bool hidDevice, std::size_t device, DWORD access, DWORD share) const;
    void UnplugFiles(Kind kind, std::size_t device);

    mutable std::recursive_mutex mutex_;
    std::deque<HidCollection> hids_;
    std::deque<Port> ports_;
    std::map<HANDLE, Object> objects_;
    std::uintptr_t nextHandle_ = 0x1000;
    bool holdWrites_ = false;
    std::vector<std::wstring> misuses_;
    std::vector<Notification> notifications_;
    std::vector<SetRequest> setRequests_;
    std::vector<OpenRequest> openRequests_;
    std::size_t cancelCalls_ = 0;
};

}  // namespace tarvik::testing
