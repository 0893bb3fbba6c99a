#pragma once

#include <optional>
#include <string>
#include <vector>

#include "package/key_file.h"
#include "package/package.h"

namespace tarvik {

// What the simulated devices are told to get wrong, so that a failure can be seen (and tested)
// without hardware. Chosen with TARVIK_SIM_FAULT; each name holds for both links where it can.
enum class SimulatedFault {
    None,
    WrongAnswer,    // "wrong-answer": the boot loader answers the handshake wrongly
    Refused,        // "refused": the boot loader refuses the first segment (HID) or every block (serial)
    WrongSum,       // "wrong-sum": the boot loader reports a data sum that is off by one
    NoAnswer,       // "no-answer": the handshake frames are lost on the way in
    Unplug,         // "unplug": the device is pulled out in the middle of the data
    NoBootLoader,   // "no-boot-loader": the device never comes up in its boot loader
};

struct SimulationSettings {
    SimulatedFault fault = SimulatedFault::None;
    // TARVIK_SIM_FAULT may also be a comma-separated list ("refused,unplug,none"): then the first
    // HID device and the first serial port get the first fault, the second the second, and so
    // on; devices past the end of the list get none. Empty for a single name, which every device
    // gets.
    std::vector<SimulatedFault> faultPerDevice;
    // How many HID devices in application mode are plugged in (TARVIK_SIM_DEVICES, 1 to 16), so
    // that Repeat has a line of devices to work through.
    int hidDevices = 1;
    // How many serial ports with a device behind them (TARVIK_SIM_PORTS, 1 to 16).
    int serialPorts = 1;

    // The fault of the `index`th device of its kind, counted from 0.
    SimulatedFault faultOf(std::size_t index) const;
};

// Reads the settings from their texts (any may be null for "not set"). Empty on a value that is
// not one of the names above (or "none") or not a count in range; `error` then says which.
std::optional<SimulationSettings> parseSimulationSettings(const char* fault, const char* hidDevices,
                                                          std::string& error, const char* serialPorts = nullptr);

// What becomes of a simulated HID device once it has been upgraded in a Repeat series.
enum class SimulatedLine {
    Fixed,        // it stays put: the line is the devices plugged in at the start
    Replenished,  // it is pulled out and a fresh device is plugged in a moment later, without end
};

// On the simulated platform, plugs in the devices a newcomer needs to see an upgrade without
// hardware: the package's HID device in application mode (as many as TARVIK_SIM_DEVICES asks) on a
// bus that takes one report per 1 ms frame, and a serial port whose device runs its application at
// the package's speed on a paced line,
// all answering with the installation's handshake and showing the fault TARVIK_SIM_FAULT names.
// Does nothing (and answers false) on real hardware, and also when a setting is malformed: then
// `error`, when given, says why and nothing is plugged in.
bool plugSimulatedDevices(const PackageInfo& package, const InstallationKey& key, std::string* error = nullptr,
                          SimulatedLine line = SimulatedLine::Fixed);

}  // namespace tarvik
