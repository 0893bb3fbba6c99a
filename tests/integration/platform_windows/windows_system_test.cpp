// The Windows backends on the real system calls under wine: wine's own HID devices (a mouse and a
// keyboard, vendor 845e) and its message-only windows. What wine cannot show (the product's ids,
// output reports, unplugging, WM_DEVICECHANGE from the system) is tested against the fake.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "links/hid_discovery.h"
#include "platform/windows/win32_api.h"
#include "platform/windows/win_device_monitor.h"
#include "platform/windows/win_hid_backend.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kWineVendorId = 0x845e;

// Wine's bus driver plugs its devices in on its own thread after the session starts (some 50 to
// 150 ms after wineboot returns, more under load), and takes them out and plugs them in again
// whenever a wineboot runs. Ready means both of them listed and each collection listed also
// answering its own query. The minute is a hang guard only.
std::vector<HidInterfaceInfo> wineCollections(HidBackend& backend) {
    constexpr std::size_t kWineDevices = 2;  // the mouse and the keyboard
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        std::vector<HidInterfaceInfo> out;
        bool answering = true;
        for (HidInterfaceInfo& info : backend.Enumerate()) {
            if (info.vendorId == kWineVendorId) {
                answering = answering && backend.Query(info.path).has_value();
                out.push_back(std::move(info));
            }
        }
        if ((out.size() >= kWineDevices && answering) || std::chrono::steady_clock::now() > giveUp) {
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(WindowsHid, EnumeratesWinesDevicesWithInterfacePathsIdsAndLengths) {
    WinHidBackend backend(win32::systemApi());
    const auto collections = wineCollections(backend);
    ASSERT_FALSE(collections.empty());
    for (const HidInterfaceInfo& info : collections) {
        SCOPED_TRACE(info.path);
        EXPECT_EQ(info.path.rfind("\\\\?\\hid#vid_845e&pid_", 0), 0u);
        EXPECT_GT(info.inputReportLength, 1);
        const auto queried = backend.Query(info.path);
        ASSERT_TRUE(queried.has_value());
        EXPECT_EQ(queried->productId, info.productId);
        EXPECT_EQ(queried->inputReportLength, info.inputReportLength);

        HidPathList found;
        ASSERT_TRUE(hid_discovery::FindByIds(backend, found, kWineVendorId, info.productId));
        EXPECT_EQ(found.front(), info.path);
    }
    EXPECT_FALSE(backend.Query("\\\\?\\hid#vid_845e&pid_ffff#none#{4d1e55b2-f16f-11cf-88cb-001111000030}"));
}

TEST(WindowsHid, ShutdownEndsAReadThatWaitsOnTheRealDevice) {
    WinHidBackend backend(win32::systemApi());
    const auto collections = wineCollections(backend);
    ASSERT_FALSE(collections.empty());
    HidOpenResult opened = backend.Open(collections.front().path, true, false);
    ASSERT_NE(opened.connection, nullptr);

    // Nobody moves wine's mouse: the read waits until Shutdown, whether that comes before or after
    // the read was issued.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        opened.connection->Shutdown();
    });
    std::vector<std::uint8_t> report(collections.front().inputReportLength);
    EXPECT_EQ(opened.connection->Read(report), -1);
    stopper.join();
    EXPECT_EQ(opened.connection->Read(report), -1);
}

TEST(WindowsDeviceMonitor, TheMessageOnlyWindowTurnsDeviceChangeMessagesIntoChanges) {
    WinDeviceMonitor monitor(win32::systemApi());
    std::mutex mutex;
    std::vector<DeviceChange> changes;
    ASSERT_TRUE(monitor.Start([&](const DeviceChange& change) {
        const std::lock_guard lock(mutex);
        changes.push_back(change);
    }));
    const HWND window = monitor.window();
    ASSERT_NE(window, nullptr);

    // What the system would send at an arrival; wine itself never does.
    const std::wstring path = L"\\\\?\\HID#VID_5566&PID_0009&MI_00&COL02#1#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    std::vector<std::byte> record(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                  (path.size() + 1) * sizeof(wchar_t));
    DEV_BROADCAST_DEVICEINTERFACE_W header{};
    header.dbcc_size = static_cast<DWORD>(record.size());
    header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    header.dbcc_classguid = win32::kHidInterfaceGuid;
    std::memcpy(record.data(), &header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    std::memcpy(record.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), path.c_str(),
                (path.size() + 1) * sizeof(wchar_t));
    ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(record.data()));
    ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(record.data()));

    monitor.Stop();
    EXPECT_FALSE(::IsWindow(window));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].kind, DeviceChange::Kind::Arrival);
    EXPECT_EQ(changes[0].deviceClass, DeviceChange::DeviceClass::HidInterface);
    EXPECT_EQ(changes[0].path, "\\\\?\\HID#VID_5566&PID_0009&MI_00&COL02#1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(changes[1].kind, DeviceChange::Kind::Removal);
}

}  // namespace
}  // namespace tarvik
