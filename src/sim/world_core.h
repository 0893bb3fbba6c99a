#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_identity.h"
#include "platform/device_monitor.h"
#include "platform/hid_backend.h"
#include "sim/world.h"

// The simulated world's shared state and its bus, which the World, the backends and the device
// monitor of the simulated platform all work on. Not for use outside sim/.
namespace tarvik::sim {

using Clock = std::chrono::steady_clock;

// hidraw keeps this many unread input reports per open node and drops what comes after.
constexpr std::size_t kMaxQueuedReports = 64;

struct HidConnState {
    SimDeviceId device = 0;
    std::uint32_t incarnation = 0;
    HidCollectionInfo collection;
    bool forRead = false;
    bool forWrite = false;
    std::deque<std::vector<std::uint8_t>> inbox;
    bool shut = false;
    bool gone = false;
    std::condition_variable wake;
};

struct Chunk {
    Clock::time_point arrives;
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;
};

struct SerialConnState {
    std::uint32_t rate = 0;
    std::deque<Chunk> inbox;
    bool errorFlags = false;
    bool shut = false;
    bool gone = false;
    std::condition_variable wake;
};

// A device that is swapped for a fresh one of the same kind once a Repeat series has upgraded it.
struct SeriesReplacement {
    HidApplicationConfig app;
    HidBootloaderConfig bootLoader;
    Clock::duration delay{};
    // The hub position the fresh device is plugged into: the one the upgraded device left.
    std::uint32_t position = 0;
};

struct HidDevice {
    HidDevice(std::optional<HidApplicationModel> appIn, HidBootloaderConfig bootConfig)
        : app(std::move(appIn)), bootLoader(std::move(bootConfig)) {}

    std::optional<HidApplicationModel> app;
    HidBootloaderModel bootLoader;
    std::optional<SeriesReplacement> series;
    SimHidMode mode = SimHidMode::Unplugged;
    // Bumped whenever the device leaves the bus, so connections of an earlier stay go dead.
    std::uint32_t incarnation = 0;
    std::uint32_t node = 0;
    std::uint32_t busAddress = 0;  // new at each stay on the bus
    std::uint32_t position = 0;  // the hub port it is plugged into, its USB location
    std::vector<std::shared_ptr<HidConnState>> connections;
    SimAccess access = SimAccess::Granted;
    // The last frame that carried a report to the device: the next one goes in a later frame.
    Clock::time_point lastFrame{};
};

struct SerialPortEntry {
    SerialPortEntry(std::string nameIn, const SerialDeviceConfig& config, SerialLineOptions lineIn)
        : name(std::move(nameIn)), device(config), line(lineIn) {}

    std::string name;
    SerialDeviceModel device;
    SerialLineOptions line;
    bool present = true;
    SimAccess access = SimAccess::Granted;
    std::shared_ptr<SerialConnState> connection;  // the one open connection: ports are exclusive
    Clock::time_point lineFreeAt{};               // a paced answer waits for the one before it
};

struct MonitorSink {
    std::mutex m;
    std::condition_variable wake;
    std::deque<DeviceChange> queue;
    bool stopped = false;
};

// How long `bytes` take on a serial line at `rate` bit/s (10 bits each); zero for a rate of 0.
Clock::duration wireTime(std::size_t bytes, std::uint32_t rate);

// The state every part of the simulated platform shares; one mutex guards all of it. Models and
// internal tasks run under it; callbacks into the caller's code never do.
class WorldCore {
public:
    WorldCore();
    ~WorldCore();

    std::mutex m;
    std::map<SimDeviceId, std::unique_ptr<HidDevice>> hidDevices;
    std::map<std::uint32_t, std::unique_ptr<SerialPortEntry>> ports;  // by port number
    std::vector<std::weak_ptr<MonitorSink>> monitors;
    std::chrono::milliseconds reenumerationDelay{0};
    // How often the bus carries a report to each HID device; zero: at once.
    Clock::duration hidFrameLength{};
    // Frames start at whole multiples of their length from here, on every device alike.
    const Clock::time_point busStart = Clock::now();
    std::uint32_t nextHidNode = 0;
    // Whether a device coming onto the bus takes the lowest node number free instead of a new one.
    bool reuseNodes = false;
    // The bus address a device is given at each stay on the bus.
    std::uint32_t nextBusAddress = 1;
    std::uint32_t nextHidPosition = 1;
    SimDeviceId nextDeviceId = 1;
    std::uint32_t nextPortNumber = 1;

    // --- everything below runs with `m` held ---

    void emit(DeviceChange change);
    void schedule(Clock::duration delay, std::function<void()> task);

    static std::vector<HidCollectionInfo> collectionsOf(const HidDevice& device);
    static std::string pathOf(const HidDevice& device, const HidCollectionInfo& collection);
    static std::vector<HidInterfaceInfo> interfacesOf(const HidDevice& device);

    // The device appears on the bus under a new node, as a re-enumerated device does.
    void attach(HidDevice& device, SimHidMode mode);
    void detach(HidDevice& device, SimHidMode mode);
    // The device leaves the bus now and comes back as `target` after the re-enumeration delay.
    void restart(SimDeviceId id, HidDevice& device, SimHidMode target);
    SimDeviceId plugApplication(const HidApplicationConfig& app, const HidBootloaderConfig& bootLoader,
                                std::optional<SeriesReplacement> series);
    // The upgraded device is pulled out a moment after its series upgrade, and the next one is
    // plugged in a moment after that.
    void replaceAfterSeries(SimDeviceId id, const HidDevice& device);
    // An output report reached the device over either channel.
    bool deliverOutput(SimDeviceId id, const HidConnState& connection, std::span<const std::uint8_t> report);
    // The start of the frame that carries a report handed over at `now` to the device: the first
    // frame boundary after it, and a later one while the device's last report is still in that frame.
    Clock::time_point reserveFrame(HidDevice& device, Clock::time_point now);
    void deliverInput(HidDevice& device, std::span<const std::uint8_t> report);
    void transmitSerial(SerialPortEntry& port, std::span<const std::uint8_t> bytes);
    void removePort(SerialPortEntry& port);
    // Simulated HID devices sit on bus 1 behind a hub, serial adapters on bus 2.
    DeviceIdentity identifyHid(const std::string& path) const;
    static DeviceIdentity identityOf(SimDeviceId id, const HidDevice& device);
    DeviceIdentity identifySerial(const std::string& name) const;
    SerialPortEntry* findPort(const std::string& name);
    HidDevice* findDevice(SimDeviceId id);

private:
    void runTasks();

    std::multimap<Clock::time_point, std::function<void()>> tasks;
    std::condition_variable tasksChanged;
    bool stopping = false;
    std::thread worker;  // last: it starts once everything above exists
};

}  // namespace tarvik::sim
