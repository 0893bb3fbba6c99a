#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The description of a port in the list, from the device database's vendor and model (either may
// be empty): "<vendor> <model>", or "Serial Port" when both are. Characters that would confuse
// the port-name rule (parentheses) or the list (control characters) are replaced, and the text is
// cut to a length a list entry can show.
std::string describeSerialPort(std::string_view vendor, std::string_view model);

// The port text the list shows: "<description> (<port name>)".
std::string serialPortText(std::string_view description, std::string_view portName);

// True for a kernel device name that may be looked up as /dev/<name>: letters, digits, '_', '-'
// and '.', not starting with '.'. A port text comes back from the settings store, so a name with
// a '/' or a ".." could otherwise point anywhere.
bool isKernelPortName(std::string_view name);

// The absolute device paths named in the value of TARVIK_EXTRA_PORTS (colon-separated), in order.
// Relative entries and entries that a port text cannot carry (parentheses, control characters)
// are left out.
std::vector<std::string> parseExtraPorts(std::string_view value);

}  // namespace tarvik
