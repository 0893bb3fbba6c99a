#include "platform/windows/com_backend.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/windows/com_port_names.h"
#include "platform/windows/overlapped_io.h"
#include "platform/windows/setup_devices.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace tarvik {
namespace {

using win32::Api;
using win32::OverlappedOperation;
using win32::UniqueHandle;

// The driver's queues in each direction, in bytes.
constexpr DWORD kQueueSize = 1024;
// The longest write handed to the system at once, the link's buffer.
constexpr std::size_t kMaxWrite = 2048;
// The line errors TakeErrorFlags reports.
constexpr DWORD kLineErrors = CE_BREAK | CE_FRAME | CE_OVERRUN | CE_RXOVER | CE_RXPARITY;

SerialOpenError openErrorFrom(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
        return SerialOpenError::NotFound;
    // A port another program holds refuses a second open with "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return SerialOpenError::Busy;
    default:
        return SerialOpenError::Other;
    }
}

// Raw 8N1 at `rate`: no parity check, no flow control of either kind, DTR and RTS held off, no
// special characters. Written whole rather than changed from the port's settings, so nothing an
// earlier program left in them survives.
DCB rawLine(std::uint32_t rate) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = rate;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return dcb;
}

// A read returns at once with the bytes that are there, possibly none; an empty read is followed
// by a wait for the next byte (EV_RXCHAR), so that the read thread neither spins nor waits longer
// than the first byte. (Wine holds such a read until bytes arrive, which comes to the same.)
COMMTIMEOUTS returnAtOnce() {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    return timeouts;
}

UniqueHandle openPort(Api& api, const std::wstring& devicePath, DWORD access, DWORD flags) {
    // No sharing: the port is this program's alone while it is open.
    return UniqueHandle(api, api.CreateFileW(devicePath.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL | flags, nullptr));
}

class ComConnection final : public SerialConnection {
public:
    ComConnection(Api& api, UniqueHandle port, UniqueHandle stop, OverlappedOperation reading,
                  OverlappedOperation writing)
        : api_(api),
          port_(std::move(port)),
          stop_(std::move(stop)),
          reading_(std::move(reading)),
          writing_(std::move(writing)) {}

    ~ComConnection() override {
        // A write that StartWrite began is still under way when the link closed before it came
        // to wait for it: the buffer must outlive it.
        reading_.Abandon(port_.get());
        writing_.Abandon(port_.get());
    }

    int Read(std::span<std::uint8_t> buffer) override {
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxWrite));
        if (size == 0) {
            return -1;
        }
        while (!shutdown_.load(std::memory_order_acquire)) {
            DWORD ignored = 0;
            const BOOL started = api_.ReadFile(port_.get(), buffer.data(), size, &ignored, reading_.Prepare());
            if (!reading_.Started(started)) {
                return -1;  // the port is gone
            }
            const auto moved = reading_.Finish(port_.get(), stop_.get());
            if (!moved) {
                return -1;
            }
            if (*moved > 0) {
                return static_cast<int>(*moved);
            }
            if (!AwaitByte()) {
                return -1;
            }
        }
        return -1;
    }

    int Write(std::span<const std::uint8_t> bytes) override {
        // The completion of what StartWrite handed over comes first: it left before these bytes.
        if (writing_.pending()) {
            const auto moved = writing_.Finish(port_.get(), stop_.get());
            if (!moved || *moved != startedLength_) {
                return -1;
            }
        }
        if (bytes.empty()) {
            return shutdown_.load(std::memory_order_acquire) ? -1 : 0;
        }
        if (!Begin(bytes)) {
            return -1;
        }
        const auto moved = writing_.Finish(port_.get(), stop_.get());
        return moved && *moved == bytes.size() ? static_cast<int>(bytes.size()) : -1;
    }

    int StartWrite(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty() || writing_.pending()) {
            return 0;
        }
        const std::size_t taken = std::min(bytes.size(), kMaxWrite);
        if (!Begin(bytes.first(taken))) {
            return -1;
        }
        startedLength_ = static_cast<DWORD>(taken);
        return static_cast<int>(taken);
    }

    bool SetBaudRate(std::uint32_t rate) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!api_.GetCommState(port_.get(), &dcb)) {
            return false;
        }
        dcb.BaudRate = rate;
        return api_.SetCommState(port_.get(), &dcb) != FALSE;
    }

    bool TakeErrorFlags() override {
        DWORD errors = 0;
        return api_.ClearCommError(port_.get(), &errors, nullptr) && (errors & kLineErrors) != 0;
    }

    void PurgeOutput() override { api_.PurgeComm(port_.get(), PURGE_TXABORT | PURGE_TXCLEAR); }

    void Shutdown() override {
        shutdown_.store(true, std::memory_order_release);
        api_.SetEvent(stop_.get());
    }

private:
    // Waits until a byte has arrived since the last read; false once shut down or gone. The wait
    // shares the read's operation: it belongs to the read thread too.
    bool AwaitByte() {
        DWORD mask = 0;
        const BOOL started = api_.WaitCommEvent(port_.get(), &mask, reading_.Prepare());
        return reading_.Started(started) && reading_.Finish(port_.get(), stop_.get()).has_value();
    }

    // Starts an overlapped write of `bytes` from the connection's own buffer.
    bool Begin(std::span<const std::uint8_t> bytes) {
        if (shutdown_.load(std::memory_order_acquire) || bytes.size() > kMaxWrite) {
            return false;
        }
        writeBuffer_.assign(bytes.begin(), bytes.end());
        DWORD ignored = 0;
        const BOOL started = api_.WriteFile(port_.get(), writeBuffer_.data(), static_cast<DWORD>(writeBuffer_.size()),
                                            &ignored, writing_.Prepare());
        return writing_.Started(started);
    }

    Api& api_;
    UniqueHandle port_;
    UniqueHandle stop_;
    OverlappedOperation reading_;
    OverlappedOperation writing_;
    std::atomic<bool> shutdown_{false};
    // Touched by one write at a time (the link allows one outstanding).
    std::vector<std::uint8_t> writeBuffer_;
    DWORD startedLength_ = 0;
};

}  // namespace

std::vector<SerialPortInfo> ComBackend::ListPorts() {
    std::vector<SerialPortInfo> out;
    win32::forEachClassDevice(api_, win32::kPortsClassGuid, [&](HDEVINFO set, SP_DEVINFO_DATA& device) {
        const auto name = win32::friendlyName(api_, set, device);
        if (!name) {
            return;
        }
        const std::wstring portName = win32::portNameOf(*name);
        if (!win32::isPortName(portName)) {
            return;
        }
        // The exclusive probe: a port that is absent, or that anybody (this program included)
        // holds open, is left out.
        if (openPort(api_, win32::portDevicePath(portName), 0, 0)) {
            out.push_back(SerialPortInfo{win32::toUtf8(*name), win32::toUtf8(portName)});
        }
    });
    return out;
}

SerialOpenResult ComBackend::Open(const std::string& portName, std::uint32_t baudRate) {
    SerialOpenResult result;
    const std::wstring name = win32::toWide(portName);
    if (!win32::isPortName(name)) {
        result.error = SerialOpenError::NotFound;
        return result;
    }
    UniqueHandle port =
        openPort(api_, win32::portDevicePath(name), GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    if (!port) {
        result.error = openErrorFrom(api_.GetLastError());
        return result;
    }
    DCB dcb = rawLine(baudRate);
    COMMTIMEOUTS timeouts = returnAtOnce();
    DWORD errors = 0;
    if (!api_.SetCommState(port.get(), &dcb) || !api_.SetupComm(port.get(), kQueueSize, kQueueSize) ||
        !api_.SetCommTimeouts(port.get(), &timeouts) || !api_.SetCommMask(port.get(), EV_RXCHAR)) {
        result.error = SerialOpenError::Other;
        return result;
    }
    // Nothing that arrived or was flagged before this open belongs to the run.
    api_.PurgeComm(port.get(), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    api_.ClearCommError(port.get(), &errors, nullptr);
    UniqueHandle stop = win32::createStopEvent(api_);
    auto reading = OverlappedOperation::Create(api_);
    auto writing = OverlappedOperation::Create(api_);
    if (!stop || !reading || !writing) {
        result.error = SerialOpenError::Other;
        return result;
    }
    result.connection = std::make_unique<ComConnection>(api_, std::move(port), std::move(stop), std::move(*reading),
                                                        std::move(*writing));
    return result;
}

}  // namespace tarvik
