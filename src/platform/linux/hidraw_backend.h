#pragma once

#include "platform/hid_backend.h"

namespace tarvik {

// HID collections of the hidraw nodes, found through the device database (libudev).
class HidrawBackend final : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Enumerate() override;
    std::optional<HidInterfaceInfo> Query(const std::string& path) override;
    HidOpenResult Open(const std::string& path, bool forRead, bool forWrite) override;
    DeviceIdentity Identify(const std::string& path) override;
};

}  // namespace tarvik
