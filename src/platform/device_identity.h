#pragma once

#include <string>

namespace tarvik {

// Where a device sits, so that a result can name the board it belongs to. Each field is empty
// where the system cannot tell (a pseudo-terminal has no USB location, many devices have no
// serial number).
struct DeviceIdentity {
    // The physical USB position: bus and port path, as a label on a hub position can carry
    // ("1-1.4.2"). It stays the same when the device restarts into its boot loader.
    std::string location;
    // The USB serial number string.
    std::string serialNumber;
    // The device node ("/dev/hidraw3", "/dev/ttyUSB0").
    std::string node;
    // This stay of the device on the bus: its bus and device number ("1:7"), which the bus gives
    // anew each time the device enumerates, so a board that restarts or is swapped for the next one
    // at the same location has another.
    std::string busAddress;
    // The device number of the node ("244:3" on Linux, major and minor): the node itself, which a
    // later device may be given once this one has left.
    std::string deviceNumber;
};

// Whether two identities name the same node of the same stay of a device on the bus. Where the
// system tells none of these (Windows, whose paths are not reused), any two are the same.
inline bool sameStayOnTheBus(const DeviceIdentity& a, const DeviceIdentity& b) {
    return a.deviceNumber == b.deviceNumber && a.location == b.location && a.busAddress == b.busAddress;
}

}  // namespace tarvik
