#pragma once

#include "platform/serial_backend.h"

namespace tarvik {

// Serial ports of the tty subsystem backed by a driver, plus the virtual ports named in
// TARVIK_EXTRA_PORTS, with termios2 line settings.
class TtyBackend final : public SerialBackend {
public:
    std::vector<SerialPortInfo> ListPorts() override;
    SerialOpenResult Open(const std::string& portName, std::uint32_t baudRate) override;
    DeviceIdentity Identify(const std::string& portName) override;
};

}  // namespace tarvik
