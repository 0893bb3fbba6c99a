#include "control/run_failure.h"

#include "protocol/hid_run.h"
#include "protocol/serial_run.h"

namespace tarvik {

std::string failureReason(bool hidLink, std::uint32_t value) {
    if (hidLink) {
        switch (value) {
        case 1:
            return "device refused the handshake";
        case 2:
            return "device refused a segment";
        case 3:
            return "device could not program the data";
        case 4:
            return "device's data sum does not match";
        case 5:
            return "could not send the final command";
        case 6:
            return "no answer within " + std::to_string(HidRun::kAnswerTimeout.count()) + " ms";
        case HidRun::kDeviceGone:
            return "the device went away (unplugged?)";
        default:
            break;
        }
    } else if (value == 2) {
        return "no valid answer after " + std::to_string(kMaxSendings) + " sendings of a frame";
    } else if (value == kSerialPortGone) {
        return "the serial port went away (unplugged?)";
    }
    return "unknown failure " + std::to_string(value);
}

}  // namespace tarvik
