/*
 * Reads the simulation settings from three environment variables and plugs matching simulated HID
 * devices and serial ports into the simulated platform's world. A fault name, or a comma-separated
 * list of them, maps to fault settings through hidFaults and serialFaults. A list assigns faults
 * by device index, and devices past its end get none. The HID device and serial port counts each
 * default to 1 and are limited to 16. Outside the simulated platform nothing is plugged and the
 * result is false.
 */
#include "sim/demo_devices.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <set>
#include <utility>

#include "sim/sim_platform.h"

namespace tarvik {
namespace {

// plugSimulatedDevices reads these variables, and the error messages name them.
constexpr const char* kFaultVariable = "TARVIK_SIM_FAULT";
constexpr const char* kDevicesVariable = "TARVIK_SIM_DEVICES";
constexpr const char* kPortsVariable = "TARVIK_SIM_PORTS";
// countSetting enforces these upper limits.
constexpr int kMaxHidDevices = 16;
constexpr int kMaxSerialPorts = 16;
// A real device re-enumerates within about a second; the demo shows the wait.
constexpr std::chrono::milliseconds kReenumerationDelay{800};
// On a replenished line, how long an upgraded device stays before it is pulled out, and how long
// the next one takes to be plugged in: time to see the counter go up.
constexpr std::chrono::milliseconds kNextDeviceDelay{1500};
// A full-speed device takes one report per USB frame: the demo's progress, and several devices at
// once, move as they would on a real bus.
constexpr std::chrono::milliseconds kUsbFrame{1};

// The only spellings accepted in TARVIK_SIM_FAULT, in the order the error message lists them; the
// array's size must equal the number of entries.
constexpr std::array<std::pair<std::string_view, SimulatedFault>, 7> kFaultNames{{
    {"none", SimulatedFault::None},
    {"wrong-answer", SimulatedFault::WrongAnswer},
    {"refused", SimulatedFault::Refused},
    {"wrong-sum", SimulatedFault::WrongSum},
    {"no-answer", SimulatedFault::NoAnswer},
    {"unplug", SimulatedFault::Unplug},
    {"no-boot-loader", SimulatedFault::NoBootLoader},
}};

// Joins the names with ", ", giving "none, wrong-answer, refused, ...".
std::string faultNameList() {
    std::string out;
    for (const auto& [name, fault] : kFaultNames) {
        out += out.empty() ? "" : ", ";
        out += name;
    }
    return out;
}

// The serial boot loader retries every frame up to three times, so a fault has to hold for three
// sendings in a row to end the run.
const std::set<std::uint32_t> kThreeSendings{1, 2, 3};

// None and NoBootLoader leave the boot loader's faults at their defaults: NoBootLoader is set on
// the application config instead, through ignoresEnterBoot.
sim::HidBootloaderFaults hidFaults(SimulatedFault fault) {
    sim::HidBootloaderFaults faults;
    switch (fault) {
    case SimulatedFault::WrongAnswer:
        faults.wrongHandshakeAnswer = true;
        break;
    case SimulatedFault::Refused:
        faults.refusedSegments = {1};
        break;
    case SimulatedFault::WrongSum:
        faults.wrongSum = true;
        break;
    case SimulatedFault::NoAnswer:
        faults.silentFrames = {1};
        break;
    case SimulatedFault::Unplug:
        faults.unplugAfterDataReport = 2;
        break;
    case SimulatedFault::None:
    case SimulatedFault::NoBootLoader:
        break;
    }
    return faults;
}

// The faults that must outlast the retries use kThreeSendings. NoBootLoader becomes neverWakes
// here, because a serial device has no separate application config.
sim::SerialDeviceFaults serialFaults(SimulatedFault fault) {
    sim::SerialDeviceFaults faults;
    switch (fault) {
    case SimulatedFault::WrongAnswer:
        faults.wrongHandshakeAnswer = true;
        break;
    case SimulatedFault::Refused:
        faults.refusedBlocks = kThreeSendings;
        break;
    case SimulatedFault::WrongSum:
        faults.wrongSumBlocks = kThreeSendings;
        break;
    case SimulatedFault::NoAnswer:
        faults.silentFrames = kThreeSendings;
        break;
    case SimulatedFault::Unplug:
        // Frames 1 and 2 are the handshake and SetSpeed: the device goes after its first block.
        faults.unplugAtFrame = 4;
        break;
    case SimulatedFault::NoBootLoader:
        faults.neverWakes = true;
        break;
    case SimulatedFault::None:
        break;
    }
    return faults;
}

// A count from 1 to `high`, or `fallback` when the text is unset; empty when it is malformed.
std::optional<int> countSetting(const char* value, const char* variable, int high, int fallback, std::string& error) {
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    const std::string_view text(value);
    int count = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (status != std::errc() || end != text.data() + text.size() || count < 1 || count > high) {
        error = std::string(variable) + " must be a count from 1 to " + std::to_string(high);
        return std::nullopt;
    }
    return count;
}

}  // namespace

// With a single fault, every device gets it. With a list, index 0 gets the first entry, and
// devices beyond the list get None: "unplug,none" with 3 devices gives unplug, none, none.
SimulatedFault SimulationSettings::faultOf(std::size_t index) const {
    if (faultPerDevice.empty()) {
        return fault;
    }
    return index < faultPerDevice.size() ? faultPerDevice[index] : SimulatedFault::None;
}

std::optional<SimulationSettings> parseSimulationSettings(const char* fault, const char* hidDevices,
                                                          std::string& error, const char* serialPorts) {
    SimulationSettings settings;
    if (fault != nullptr && *fault != '\0') {
        std::string_view rest(fault);
        std::vector<SimulatedFault> faults;
        for (;;) {
            // When there is no comma, find returns npos and substr takes the whole rest.
            const std::string_view text = rest.substr(0, rest.find(','));
            // Each piece must match a name exactly, so a space, an empty piece from "a,,b" or a
            // trailing comma makes the setting malformed.
            const auto* known = std::find_if(kFaultNames.begin(), kFaultNames.end(),
                                             [&](const auto& entry) { return entry.first == text; });
            if (known == kFaultNames.end()) {
                error = std::string(kFaultVariable) + " must be one of " + faultNameList() + ", or a list of them";
                return std::nullopt;
            }
            faults.push_back(known->second);
            // Equal sizes mean no comma was left, so this was the last piece.
            if (text.size() == rest.size()) {
                break;
            }
            rest.remove_prefix(text.size() + 1);
        }
        // The list is kept per device only when it has more than one entry; a single name sets
        // fault alone.
        settings.fault = faults.front();
        if (faults.size() > 1) {
            settings.faultPerDevice = std::move(faults);
        }
    }
    const auto devices = countSetting(hidDevices, kDevicesVariable, kMaxHidDevices, 1, error);
    // The ports are parsed only when the device count was valid, so `error` keeps the first
    // problem.
    const auto ports = devices ? countSetting(serialPorts, kPortsVariable, kMaxSerialPorts, 1, error) : std::nullopt;
    if (!devices || !ports) {
        return std::nullopt;
    }
    settings.hidDevices = *devices;
    settings.serialPorts = *ports;
    return settings;
}

// Returns false without touching `error` off the simulated platform, and with `error` set when the
// settings are malformed.
bool plugSimulatedDevices(const PackageInfo& package, const InstallationKey& key, std::string* error,
                          SimulatedLine line) {
    if (!sim::onSimulatedPlatform()) {
        return false;
    }
    std::string problem;
    const std::optional<SimulationSettings> settings =
        parseSimulationSettings(std::getenv(kFaultVariable), std::getenv(kDevicesVariable), problem,
                                std::getenv(kPortsVariable));
    if (!settings) {
        if (error != nullptr) {
            *error = problem;
        }
        return false;
    }
    // HID devices and serial ports share one handshake key, taken from the installation key.
    const HandshakeKey handshake{key.handshakeMultiplier, key.handshakeAddend};
    sim::World& world = sim::simPlatform().world();
    // The world's timing is set before any device is plugged.
    world.setReenumerationDelay(kReenumerationDelay);
    world.setHidFrameLength(kUsbFrame);

    sim::HidApplicationConfig app;
    app.vendorId = package.vendorId;
    app.productId = package.productId;
    sim::HidBootloaderConfig bootLoader;
    bootLoader.key = handshake;
    // app and bootLoader are reused, but each varying field is reassigned on every pass, so no
    // fault carries over. HID devices and serial ports are both indexed from 0 into the same fault
    // list.
    for (int i = 0; i < settings->hidDevices; ++i) {
        const SimulatedFault fault = settings->faultOf(static_cast<std::size_t>(i));
        app.ignoresEnterBoot = fault == SimulatedFault::NoBootLoader;
        bootLoader.faults = hidFaults(fault);
        // A replenished line plugs each device with kNextDeviceDelay.
        if (line == SimulatedLine::Replenished) {
            world.plugHidApplication(app, bootLoader, kNextDeviceDelay);
        } else {
            world.plugHidApplication(app, bootLoader);
        }
    }

    sim::SerialDeviceConfig serialDevice;
    // A baud rate of 0 leaves the serial config's own default in place.
    if (package.serialBaudRate != 0) {
        serialDevice.appBaudRate = package.serialBaudRate;
    }
    serialDevice.key = handshake;
    sim::SerialLineOptions pacedLine;
    pacedLine.paced = true;
    for (int i = 0; i < settings->serialPorts; ++i) {
        serialDevice.faults = serialFaults(settings->faultOf(static_cast<std::size_t>(i)));
        world.addSerialPort(serialDevice, pacedLine);
    }
    return true;
}

}  // namespace tarvik
