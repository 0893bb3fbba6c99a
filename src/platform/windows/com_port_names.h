#pragma once

#include <string>
#include <string_view>

namespace tarvik::win32 {

// The port name a friendly name carries: the text between its first "(" and the first ")" after
// it; from the "(" to the end without such a ")"; up to the first ")" without a "("; the whole
// name with neither. "USB-SERIAL CH340 (COM3)" gives "COM3".
std::wstring portNameOf(std::wstring_view friendlyName);

// True for a name that may be opened as the device \\.\<name>: 1 to 64 ASCII letters, digits,
// '_' and '-'. A port name comes back from the settings store, so anything that could name a file,
// a pipe or another machine's device ("C:\x", "\\host\pipe\p", "..") is no port.
bool isPortName(std::wstring_view name);

// The device path of a port name, which also reaches COM10 and above.
std::wstring portDevicePath(std::wstring_view name);

}  // namespace tarvik::win32
