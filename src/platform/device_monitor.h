#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarvik {

struct DeviceChange {
    enum class Kind { Arrival, Removal };
    enum class DeviceClass { HidInterface, SerialPort, Other };

    Kind kind = Kind::Arrival;
    DeviceClass deviceClass = DeviceClass::Other;
    // HID: the collection's path, the same text that enumeration gives (a removed node's paths are
    // those seen at its arrival or at enumeration). Serial: the port name.
    std::string path;
};

// Reports arrivals and removals on a thread of its own until it is stopped or destroyed.
class DeviceMonitor {
public:
    using Callback = std::function<void(const DeviceChange&)>;

    virtual ~DeviceMonitor() = default;

    // Starts watching; false when the system refused. The callback must not block.
    virtual bool Start(Callback callback) = 0;

    // Stops watching; no callback runs after it returns.
    virtual void Stop() = 0;
};

}  // namespace tarvik
