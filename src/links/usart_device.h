#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "links/serial_link.h"
#include "platform/device_identity.h"
#include "protocol/run_event.h"
#include "protocol/serial_run.h"

namespace tarvik {

class SerialBackend;
class OneShotTimer;

// The port name a port text names: the text inside its first parentheses ("USB-SERIAL CH340
// (ttyUSB0)" names ttyUSB0). Empty when the text names no port.
std::string PortNameFromText(const std::string& portText);

// The serial device object: one link (an open port with its read and write-completion threads)
// and the serial upgrade run that the link feeds.
class UsartDevice : private SerialRunLink {
public:
    // The process's device object, on the current platform, created on first use.
    static UsartDevice& Instance();
    // One more device object on the current platform, for upgrading through several ports at once.
    static std::unique_ptr<UsartDevice> Create();

    UsartDevice(SerialBackend& backend, std::unique_ptr<OneShotTimer> timer, ChallengeSource challenges);
    virtual ~UsartDevice();
    UsartDevice(const UsartDevice&) = delete;
    UsartDevice& operator=(const UsartDevice&) = delete;

    // The port texts of the ports present that nobody holds open now, in enumeration order,
    // including those this user may not open (Open then says so).
    static bool ListPorts(std::vector<std::string>& out);
    // Where the device behind a port text sits on the current platform.
    static DeviceIdentity Identify(const std::string& portText);

    // The link. The line is always 8 data bits, no parity, one stop bit, reads return at once.
    bool Open(const std::string& portText, std::uint32_t baudRate);
    void Close();
    bool isOpen() const;
    SerialOpenError lastOpenError() const;
    bool Write(std::span<const std::uint8_t> bytes) override;
    void SetBaudRate(std::uint32_t rate) override;

    // The run.
    void SetEventCallback(RunEvent callback);
    void SetHandshakeKey(HandshakeKey key);
    void PrepareUpgrade(std::vector<std::uint8_t> image, std::uint32_t dataTotal,
                        std::uint32_t appBaudRate, int selection);
    void StartUpgrade();
    void StopUpgrade();
    SerialRunState runState() const;

private:
    // Hands what the link's threads receive to the run.
    class RunFeed final : public SerialLinkSink {
    public:
        explicit RunFeed(SerialRun& run) : run_(run) {}
        void OnReceived(std::span<const std::uint8_t> bytes) override { run_.OnReceived(bytes); }
        void OnWriteComplete(std::size_t count) override { run_.OnWriteComplete(count); }
        void OnWriteFailed() override { run_.OnWriteFailed(); }
        void OnPortGone() override { run_.OnPortGone(); }

    private:
        SerialRun& run_;
    };

    std::unique_ptr<OneShotTimer> timer_;
    RunFeed feed_;
    SerialLink link_;
    SerialRun run_;
};

}  // namespace tarvik
