#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/flash_memory.h"
#include "sim/hid_device_models.h"
#include "sim/serial_device_model.h"

namespace tarvik::sim {

class WorldCore;

using SimDeviceId = std::uint32_t;

enum class SimHidMode {
    Application,  // on the bus with its application's two collections
    Restarting,   // off the bus between its application and its boot loader (either way)
    BootLoader,   // on the bus as 0x5566:0x0009
    Unplugged,    // gone for good
};

// Whether this process may open a simulated device's nodes.
enum class SimAccess {
    Granted,
    PermissionDenied,  // the node is there, but this user may not open it
    HeldElsewhere,     // another program holds it open
};

// What a simulated HID device looks like at this moment.
struct SimHidDeviceState {
    SimHidMode mode = SimHidMode::Unplugged;
    std::vector<std::string> paths;  // empty while off the bus
    FlashMemory flash;
    HidBootloaderCounters counters;
    std::optional<std::uint8_t> completedWith;
    // Output reports its application did not act upon (an EnterBoot it ignores among them).
    std::uint32_t ignoredAppReports = 0;
};

struct SerialLineOptions {
    // Every byte takes its time on the wire (10 bits at the line rate), both ways; otherwise bytes
    // arrive the moment they are written.
    bool paced = false;
};

// What a simulated serial port and its device look like at this moment.
struct SimSerialPortState {
    bool present = false;
    bool open = false;
    std::uint32_t hostRate = 0;  // the open connection's line speed; 0 when closed
    SerialDeviceMode mode = SerialDeviceMode::Unplugged;
    std::uint32_t deviceRate = 0;
    FlashMemory flash;
    SerialDeviceCounters counters;
};

// What the demo shows: the package's device, reachable both ways.
struct DemoPreset {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint32_t serialAppBaudRate = 115200;
    HandshakeKey key;
    std::uint16_t addressHigh = 0;
    // How long the HID device stays off the bus when it restarts (a real device re-enumerates
    // within about a second).
    std::chrono::milliseconds reenumerationDelay{800};
    // A production line: once the HID device has been upgraded in a Repeat series it is pulled
    // out after this long, and a fresh device in application mode is plugged in as long again
    // afterwards, so the series goes on by itself.
    std::chrono::milliseconds nextDeviceDelay{1500};
};

// The simulated devices and ports and what happens to them. Tests, the demo and the command-line
// tool plug and unplug devices, set their faults and read their flash back; the backends of the
// simulated platform show the same world. Every operation is safe from any thread.
class World {
public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // How long a device stays off the bus when it restarts into its boot loader or back into its
    // application (a real device re-enumerates within about a second).
    void setReenumerationDelay(std::chrono::milliseconds delay);
    // A bus that carries one output report to each HID device per frame of this length (1 ms at
    // full speed), as an interrupt or control transfer: a write completes when its report reaches
    // the device in the first frame free for it. Zero (the default) hands reports over at once, so
    // that tests do not wait for the bus.
    void setHidFrameLength(std::chrono::microseconds length);
    // Node numbers as hidraw gives them: a device coming onto the bus takes the lowest number no
    // other device holds, so a path that named one device may name the next. Off (the default),
    // every stay on the bus gets a number of its own.
    void setNodeReuse(bool reuse);

    // A device in application mode; EnterBoot on its collection 2 makes it leave the bus and come
    // back as the boot loader `bootLoader`, with the same flash.
    SimDeviceId plugHidApplication(const HidApplicationConfig& app, const HidBootloaderConfig& bootLoader);
    // The same, on a production line: once it has been upgraded in a Repeat series it is pulled
    // out after `nextDeviceDelay`, and a fresh device like it (which goes the same way) is plugged
    // in as long again afterwards.
    SimDeviceId plugHidApplication(const HidApplicationConfig& app, const HidBootloaderConfig& bootLoader,
                                   std::chrono::milliseconds nextDeviceDelay);
    // A device that is in its boot loader already (and has no application to return to).
    SimDeviceId plugHidBootloader(const HidBootloaderConfig& bootLoader);
    // Pulls the device out; false when it is unknown or gone already.
    bool unplugHid(SimDeviceId id);
    bool setHidFaults(SimDeviceId id, const HidBootloaderFaults& faults);
    // Who may open the device's nodes, in whichever mode it is; false when it is unknown.
    bool setHidAccess(SimDeviceId id, SimAccess access);
    std::optional<SimHidDeviceState> hidDevice(SimDeviceId id) const;
    // On a paced bus, the start of the frame given to the latest report handed to the device: the
    // moment its write completed, unless that write was cut short. Empty before the first such
    // report and for an unknown device. Cheap, unlike hidDevice: it copies no flash.
    std::optional<std::chrono::steady_clock::time_point> lastHidFrame(SimDeviceId id) const;

    // A port with a device behind it; returns its port name ("sim1", "sim2", ...), listed as
    // "Simulated Port (simN)".
    std::string addSerialPort(const SerialDeviceConfig& device, SerialLineOptions line = {});
    // The adapter is pulled out: the port disappears and an open connection to it fails.
    bool removeSerialPort(const std::string& name);
    // The user swaps in the next device on the same port (a fresh flash).
    bool replaceSerialDevice(const std::string& name, const SerialDeviceConfig& device);
    bool setSerialFaults(const std::string& name, const SerialDeviceFaults& faults);
    // Who may open the port. A port held elsewhere is not listed; one this user may not open is.
    bool setSerialAccess(const std::string& name, SimAccess access);
    std::optional<SimSerialPortState> serialPort(const std::string& name) const;

    // One HID device in application mode with the package's ids, replaced by a fresh one after
    // each upgrade in a Repeat series, and one serial port whose device runs its application at
    // the package's speed, on a paced line.
    void addDemoDevices(const DemoPreset& preset);

private:
    friend class SimPlatform;
    std::shared_ptr<WorldCore> state;
};

}  // namespace tarvik::sim
