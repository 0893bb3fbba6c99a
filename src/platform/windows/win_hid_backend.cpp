#include "platform/windows/win_hid_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/windows/overlapped_io.h"
#include "platform/windows/setup_devices.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace tarvik {
namespace {

using win32::Api;
using win32::OverlappedOperation;
using win32::UniqueHandle;

HidOpenError openErrorFrom(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
        return HidOpenError::NotFound;
    case ERROR_ACCESS_DENIED:
        return HidOpenError::PermissionDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return HidOpenError::Busy;
    default:
        return HidOpenError::Other;
    }
}

// Interface paths start with the prefix the system gives them; anything else (a file, a pipe)
// names no HID collection, whatever a caller passes.
bool isInterfacePath(const std::wstring& path) {
    return path.size() > 4 && path.compare(0, 4, L"\\\\?\\") == 0;
}

UniqueHandle openCollection(Api& api, const std::wstring& path, DWORD access, DWORD flags) {
    return UniqueHandle(api, api.CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
}

// The ids and report lengths of the collection a query handle (no access rights) is open on.
// Nothing when its ids cannot be read; lengths stay 0 when its capabilities cannot be.
std::optional<HidInterfaceInfo> describe(Api& api, HANDLE handle, std::string path) {
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!api.HidD_GetAttributes(handle, &attributes)) {
        return std::nullopt;
    }
    HidInterfaceInfo info;
    info.path = std::move(path);
    info.vendorId = attributes.VendorID;
    info.productId = attributes.ProductID;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (api.HidD_GetPreparsedData(handle, &preparsed)) {
        HIDP_CAPS caps{};
        if (api.HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
            info.inputReportLength = caps.InputReportByteLength;
            info.outputReportLength = caps.OutputReportByteLength;
            info.featureReportLength = caps.FeatureReportByteLength;
        }
        api.HidD_FreePreparsedData(preparsed);
    }
    return info;
}

std::optional<HidInterfaceInfo> query(Api& api, const std::wstring& path, std::string utf8Path) {
    if (!isInterfacePath(path)) {
        return std::nullopt;
    }
    const UniqueHandle handle = openCollection(api, path, 0, 0);
    if (!handle) {
        return std::nullopt;
    }
    return describe(api, handle.get(), std::move(utf8Path));
}

// One open collection: a read handle and a write handle as the link asked for them, each with an
// overlapped operation of its own, and a stop event that ends their waits.
class WinHidConnection final : public HidConnection {
public:
    WinHidConnection(Api& api, UniqueHandle readHandle, UniqueHandle writeHandle, UniqueHandle stop,
                     OverlappedOperation reading, OverlappedOperation writing, const HidInterfaceInfo& info)
        : api_(api),
          readHandle_(std::move(readHandle)),
          writeHandle_(std::move(writeHandle)),
          stop_(std::move(stop)),
          reading_(std::move(reading)),
          writing_(std::move(writing)),
          // The system takes reads and writes of whole reports only, and a read buffer shorter
          // than the collection's input report fails.
          inputReport_(info.inputReportLength, 0),
          outputReport_(info.outputReportLength, 0),
          controlReport_(info.outputReportLength, 0) {}

    ~WinHidConnection() override {
        // A Read or Write is never running here (their callers hold the connection), but one
        // ended by Shutdown has already settled its operation.
        reading_.Abandon(readHandle_.get());
        writing_.Abandon(writeHandle_.get());
    }

    int Read(std::span<std::uint8_t> report) override {
        if (!readHandle_ || inputReport_.empty() || shutdown_.load(std::memory_order_acquire)) {
            return -1;
        }
        DWORD ignored = 0;
        const BOOL started = api_.ReadFile(readHandle_.get(), inputReport_.data(),
                                           static_cast<DWORD>(inputReport_.size()), &ignored, reading_.Prepare());
        if (!reading_.Started(started)) {
            return -1;  // the device is gone (ERROR_DEVICE_NOT_CONNECTED) or refuses reads
        }
        const auto moved = reading_.Finish(readHandle_.get(), stop_.get());
        if (!moved) {
            return -1;
        }
        const std::size_t stored = std::min<std::size_t>({*moved, inputReport_.size(), report.size()});
        std::memcpy(report.data(), inputReport_.data(), stored);
        return static_cast<int>(stored);
    }

    bool Write(std::span<const std::uint8_t> report) override {
        if (!writeHandle_ || !fill(outputReport_, report) || shutdown_.load(std::memory_order_acquire)) {
            return false;
        }
        DWORD ignored = 0;
        const BOOL started = api_.WriteFile(writeHandle_.get(), outputReport_.data(),
                                            static_cast<DWORD>(outputReport_.size()), &ignored, writing_.Prepare());
        if (!writing_.Started(started)) {
            return false;
        }
        const auto moved = writing_.Finish(writeHandle_.get(), stop_.get());
        return moved && *moved == outputReport_.size();
    }

    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        if (!writeHandle_ || !fill(controlReport_, report) || shutdown_.load(std::memory_order_acquire)) {
            return false;
        }
        return api_.HidD_SetOutputReport(writeHandle_.get(), controlReport_.data(),
                                         static_cast<ULONG>(controlReport_.size())) != FALSE;
    }

    // A device path names one device instance for as long as it is present: nothing to tell apart.
    DeviceIdentity Identify() const override { return {}; }

    void Shutdown() override {
        shutdown_.store(true, std::memory_order_release);
        api_.SetEvent(stop_.get());
        // Also ends a control transfer that hangs on an unresponsive device; the reads and
        // writes end through the stop event, which also catches one not yet started.
        if (writeHandle_) {
            api_.CancelIoEx(writeHandle_.get(), nullptr);
        }
    }

private:
    // A report of the collection's whole output length, report id first: a shorter one is padded
    // with zeros, a longer one refused.
    static bool fill(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> report) {
        if (report.size() < 2 || report.size() > buffer.size()) {
            return false;
        }
        std::copy(report.begin(), report.end(), buffer.begin());
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(report.size()), buffer.end(), 0);
        return true;
    }

    Api& api_;
    UniqueHandle readHandle_;
    UniqueHandle writeHandle_;
    UniqueHandle stop_;
    OverlappedOperation reading_;
    OverlappedOperation writing_;
    std::atomic<bool> shutdown_{false};
    // Each belongs to one caller: the read thread, the pending write, the owner's thread.
    std::vector<std::uint8_t> inputReport_;
    std::vector<std::uint8_t> outputReport_;
    std::vector<std::uint8_t> controlReport_;
};

}  // namespace

std::vector<HidInterfaceInfo> WinHidBackend::Enumerate() {
    std::vector<HidInterfaceInfo> out;
    win32::forEachPresentInterface(api_, win32::kHidInterfaceGuid,
                                   [&](const std::wstring& path, HDEVINFO, SP_DEVINFO_DATA&) {
                                       // One that cannot be opened even for a query is left out.
                                       if (auto info = query(api_, path, win32::toUtf8(path))) {
                                           out.push_back(std::move(*info));
                                       }
                                   });
    return out;
}

std::optional<HidInterfaceInfo> WinHidBackend::Query(const std::string& path) {
    return query(api_, win32::toWide(path), path);
}

HidOpenResult WinHidBackend::Open(const std::string& path, bool forRead, bool forWrite) {
    HidOpenResult result;
    const std::wstring widePath = win32::toWide(path);
    if (!forRead && !forWrite) {
        result.error = HidOpenError::Other;
        return result;
    }
    if (!isInterfacePath(widePath)) {
        result.error = HidOpenError::NotFound;
        return result;
    }
    // The lengths the buffers need come from the capabilities, read through a query handle.
    const auto info = query(api_, widePath, path);
    if (!info) {
        result.error = HidOpenError::NotFound;
        return result;
    }
    UniqueHandle readHandle;
    UniqueHandle writeHandle;
    if (forRead) {
        readHandle = openCollection(api_, widePath, GENERIC_READ, FILE_FLAG_OVERLAPPED);
        if (!readHandle) {
            result.error = openErrorFrom(api_.GetLastError());
            return result;
        }
    }
    if (forWrite) {
        writeHandle = openCollection(api_, widePath, GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        if (!writeHandle) {
            result.error = openErrorFrom(api_.GetLastError());
            return result;
        }
    }
    UniqueHandle stop = win32::createStopEvent(api_);
    auto reading = OverlappedOperation::Create(api_);
    auto writing = OverlappedOperation::Create(api_);
    if (!stop || !reading || !writing) {
        result.error = HidOpenError::Other;
        return result;
    }
    result.connection = std::make_unique<WinHidConnection>(api_, std::move(readHandle), std::move(writeHandle),
                                                           std::move(stop), std::move(*reading), std::move(*writing),
                                                           *info);
    return result;
}

}  // namespace tarvik
