/*
 * Pairs one serial link with one serial upgrade run and passes each public call to the one that
 * owns it. Bytes and write outcomes from the link's threads reach the run through feed_. The run
 * writes and changes speed through this object's SerialRunLink overrides, which go back to the
 * link. Port texts from ListPorts carry the port name in parentheses, and PortNameFromText takes
 * it out before Open or Identify reach the platform.
 */
#include "links/usart_device.h"

#include "base/one_shot_timer.h"
#include "links/current_platform.h"
#include "protocol/frames.h"

namespace tarvik {

std::string PortNameFromText(const std::string& portText) {
    // Linux names its ports by device ("ttyUSB0", or a path for a virtual port), so where the
    // original rule looked for "COM" this one takes the text the list put in parentheses.
    const std::size_t open = portText.find('(');
    if (open == std::string::npos) {
        return {};
    }
    // The search starts after the '(' so a ')' placed before it is never matched; "a) (b" gives
    // empty.
    const std::size_t close = portText.find(')', open + 1);
    if (close == std::string::npos) {
        return {};
    }
    // "CH340 (ttyUSB0)": open is 6, close is 14, so substr(7, 7) gives "ttyUSB0"; "()" gives
    // empty.
    return portText.substr(open + 1, close - open - 1);
}

UsartDevice& UsartDevice::Instance() {
    // A function-local static: built once on the first call, even when calls race, and destroyed
    // at process exit.
    static UsartDevice device(currentPlatform().serial(), makeThreadTimer(), makeTimeSeededChallengeSource());
    return device;
}

std::unique_ptr<UsartDevice> UsartDevice::Create() {
    return std::make_unique<UsartDevice>(currentPlatform().serial(), makeThreadTimer(), makeTimeSeededChallengeSource());
}

DeviceIdentity UsartDevice::Identify(const std::string& portText) {
    const std::string name = PortNameFromText(portText);
    // An empty name returns a default identity without asking the platform.
    return name.empty() ? DeviceIdentity{} : currentPlatform().serial().Identify(name);
}

// Members are built in declaration order, so *timer_ is already set when run_ gets it; feed_ and
// link_ only keep references to run_ at this point.
UsartDevice::UsartDevice(SerialBackend& backend, std::unique_ptr<OneShotTimer> timer, ChallengeSource challenges)
    : timer_(std::move(timer)), feed_(run_), link_(backend, feed_), run_(*this, *timer_, std::move(challenges)) {}

UsartDevice::~UsartDevice() {
    // The run is entered from the link's threads and the timer's: both end before it goes.
    link_.Shutdown();
    timer_.reset();
}

// Each entry's friendlyName is moved out, so ports is left with empty names; the result is false
// when no port is listed.
bool UsartDevice::ListPorts(std::vector<std::string>& out) {
    std::vector<SerialPortInfo> ports = currentPlatform().serial().ListPorts();
    out.clear();
    out.reserve(ports.size());
    for (SerialPortInfo& port : ports) {
        out.push_back(std::move(port.friendlyName));
    }
    return !out.empty();
}

bool UsartDevice::Open(const std::string& portText, std::uint32_t baudRate) {
    return link_.Open(PortNameFromText(portText), baudRate);
}

void UsartDevice::Close() {
    link_.Close();
}

bool UsartDevice::isOpen() const {
    return link_.isOpen();
}

SerialOpenError UsartDevice::lastOpenError() const {
    return link_.lastOpenError();
}

// Also the SerialRunLink override through which the run sends its frames.
bool UsartDevice::Write(std::span<const std::uint8_t> bytes) {
    return link_.Write(bytes);
}

void UsartDevice::SetBaudRate(std::uint32_t rate) {
    link_.SetBaudRate(rate);
}

void UsartDevice::SetEventCallback(RunEvent callback) {
    run_.SetEventCallback(std::move(callback));
}

void UsartDevice::SetHandshakeKey(HandshakeKey key) {
    run_.SetHandshakeKey(key);
}

void UsartDevice::PrepareUpgrade(std::vector<std::uint8_t> image, std::uint32_t dataTotal, std::uint32_t appBaudRate,
                                 int selection) {
    run_.PrepareUpgrade(std::move(image), dataTotal, appBaudRate, selection);
}

void UsartDevice::StartUpgrade() {
    run_.StartUpgrade();
}

void UsartDevice::StopUpgrade() {
    run_.StopUpgrade();
}

SerialRunState UsartDevice::runState() const {
    return run_.runState();
}

}  // namespace tarvik
