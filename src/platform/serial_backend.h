#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/device_identity.h"

namespace tarvik {

// A port as the port list shows it: a friendly name with the port name in parentheses, for
// example "USB-SERIAL CH340 (ttyUSB0)" or "Virtual Port (/dev/pts/4)".
struct SerialPortInfo {
    std::string friendlyName;
    std::string portName;  // the text inside the parentheses
};

// An open port: raw 8N1, no flow control, DTR and RTS off. Read and Write block.
class SerialConnection {
public:
    virtual ~SerialConnection() = default;

    // Waits until bytes have arrived and copies up to buffer.size() of them. Returns the count
    // (> 0), or -1 once the connection was shut down or the port is gone.
    virtual int Read(std::span<std::uint8_t> buffer) = 0;

    // Writes all bytes and returns once they, and any a StartWrite just before handed over, have
    // left the port (the write's completion), with the number of bytes moved, or -1 on failure.
    virtual int Write(std::span<const std::uint8_t> bytes) = 0;

    // Hands the first of `bytes` to the system without waiting, as many as it takes now, and
    // returns their count, or -1 on failure; the Write that follows carries the rest and waits for
    // the completion. Never waits. A connection that cannot start a write this way takes nothing.
    virtual int StartWrite(std::span<const std::uint8_t> bytes) {
        (void)bytes;
        return 0;
    }

    // Changes the line speed of the open port, any rate in bit/s.
    virtual bool SetBaudRate(std::uint32_t rate) = 0;

    // Reads and clears the port's error flags (overrun, framing, parity, break): true when any
    // was set since the last call.
    virtual bool TakeErrorFlags() = 0;

    // Abandons output that has not left yet.
    virtual void PurgeOutput() = 0;

    // Makes a blocked or later Read return -1 and a later Write fail. Safe from any thread.
    virtual void Shutdown() = 0;
};

enum class SerialOpenError { None, NotFound, PermissionDenied, Busy, Other };

struct SerialOpenResult {
    std::unique_ptr<SerialConnection> connection;
    SerialOpenError error = SerialOpenError::None;
};

class SerialBackend {
public:
    virtual ~SerialBackend() = default;

    // The ports present now that no program holds open, in enumeration order: whether this user
    // may open them is left to Open, which says why it cannot.
    virtual std::vector<SerialPortInfo> ListPorts() = 0;

    // Opens a port by its port name (the text inside the parentheses) exclusively, at `baudRate`.
    virtual SerialOpenResult Open(const std::string& portName, std::uint32_t baudRate) = 0;

    // Where the device behind a port name sits; empty fields where the backend cannot tell.
    virtual DeviceIdentity Identify(const std::string& portName) {
        (void)portName;
        return {};
    }
};

}  // namespace tarvik
