#include "control/simulation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <set>
#include <utility>

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace tarvik {
namespace {

constexpr const char* kFaultVariable = "TARVIK_SIM_FAULT";
constexpr const char* kDevicesVariable = "TARVIK_SIM_DEVICES";
constexpr int kMaxHidDevices = 16;
// A real device re-enumerates within about a second; the demo shows the wait.
constexpr std::chrono::milliseconds kReenumerationDelay{800};
// On a replenished line, how long an upgraded device stays before it is pulled out, and how long
// the next one takes to be plugged in: time to see the counter go up.
constexpr std::chrono::milliseconds kNextDeviceDelay{1500};

constexpr std::array<std::pair<std::string_view, SimulatedFault>, 6> kFaultNames{{
    {"wrong-answer", SimulatedFault::WrongAnswer},
    {"refused", SimulatedFault::Refused},
    {"wrong-sum", SimulatedFault::WrongSum},
    {"no-answer", SimulatedFault::NoAnswer},
    {"unplug", SimulatedFault::Unplug},
    {"no-boot-loader", SimulatedFault::NoBootLoader},
}};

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

}  // namespace

std::optional<SimulationSettings> parseSimulationSettings(const char* fault, const char* hidDevices,
                                                          std::string& error) {
    SimulationSettings settings;
    if (fault != nullptr && *fault != '\0') {
        const std::string_view text(fault);
        const auto* known = std::find_if(kFaultNames.begin(), kFaultNames.end(),
                                         [&](const auto& entry) { return entry.first == text; });
        if (known == kFaultNames.end()) {
            error = std::string(kFaultVariable) + " must be one of " + faultNameList();
            return std::nullopt;
        }
        settings.fault = known->second;
    }
    if (hidDevices != nullptr && *hidDevices != '\0') {
        const std::string_view text(hidDevices);
        int count = 0;
        const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (status != std::errc() || end != text.data() + text.size() || count < 1 || count > kMaxHidDevices) {
            error = std::string(kDevicesVariable) + " must be a count from 1 to " + std::to_string(kMaxHidDevices);
            return std::nullopt;
        }
        settings.hidDevices = count;
    }
    return settings;
}

bool plugSimulatedDevices(const PackageInfo& package, const InstallationKey& key, std::string* error,
                          SimulatedLine line) {
    if (!onSimulatedPlatform()) {
        return false;
    }
    std::string problem;
    const std::optional<SimulationSettings> settings =
        parseSimulationSettings(std::getenv(kFaultVariable), std::getenv(kDevicesVariable), problem);
    if (!settings) {
        if (error != nullptr) {
            *error = problem;
        }
        return false;
    }
    const HandshakeKey handshake{key.handshakeMultiplier, key.handshakeAddend};
    sim::World& world = sim::simPlatform().world();
    world.setReenumerationDelay(kReenumerationDelay);

    sim::HidApplicationConfig app;
    app.vendorId = package.vendorId;
    app.productId = package.productId;
    app.ignoresEnterBoot = settings->fault == SimulatedFault::NoBootLoader;
    sim::HidBootloaderConfig bootLoader;
    bootLoader.key = handshake;
    bootLoader.faults = hidFaults(settings->fault);
    for (int i = 0; i < settings->hidDevices; ++i) {
        if (line == SimulatedLine::Replenished) {
            world.plugHidApplication(app, bootLoader, kNextDeviceDelay);
        } else {
            world.plugHidApplication(app, bootLoader);
        }
    }

    sim::SerialDeviceConfig serialDevice;
    if (package.serialBaudRate != 0) {
        serialDevice.appBaudRate = package.serialBaudRate;
    }
    serialDevice.key = handshake;
    serialDevice.faults = serialFaults(settings->fault);
    sim::SerialLineOptions pacedLine;
    pacedLine.paced = true;
    world.addSerialPort(serialDevice, pacedLine);
    return true;
}

}  // namespace tarvik
