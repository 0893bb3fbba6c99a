#pragma once

#include "platform/serial_backend.h"
#include "platform/windows/win32_api.h"

namespace tarvik {

// COM ports: the ports class of the device setup for the list, an exclusive overlapped handle of
// \\.\COMn for a connection.
class ComBackend final : public SerialBackend {
public:
    explicit ComBackend(win32::Api& api) : api_(api) {}

    std::vector<SerialPortInfo> ListPorts() override;
    SerialOpenResult Open(const std::string& portName, std::uint32_t baudRate) override;

private:
    win32::Api& api_;
};

}  // namespace tarvik
