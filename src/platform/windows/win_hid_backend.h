#pragma once

#include "platform/hid_backend.h"
#include "platform/windows/win32_api.h"

namespace tarvik {

// HID collections through the device setup and HID calls: each collection is an interface of its
// own with a path such as "\\?\hid#vid_5566&pid_0009&mi_00&col02#...", opened with separate
// overlapped read and write handles.
class WinHidBackend final : public HidBackend {
public:
    explicit WinHidBackend(win32::Api& api) : api_(api) {}

    std::vector<HidInterfaceInfo> Enumerate() override;
    std::optional<HidInterfaceInfo> Query(const std::string& path) override;
    HidOpenResult Open(const std::string& path, bool forRead, bool forWrite) override;

private:
    win32::Api& api_;
};

}  // namespace tarvik
