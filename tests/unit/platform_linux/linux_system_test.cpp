// The Linux backends against this machine's own device database, where no test device is needed.

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/hidraw_backend.h"
#include "platform/linux/udev_monitor.h"

namespace tarvik {
namespace {

TEST(HidrawPaths, NamingAnythingButAHidrawNodeFindsNothing) {
    HidrawBackend backend;
    for (const std::string path : {
             "",
             "/dev/hidraw0",                             // no '#': not a collection path
             "#vid_5566&pid_0009",                       // no node
             "/dev/null#vid_5566&pid_0009",              // a character device, but not hidraw
             "/etc/passwd#vid_5566&pid_0009",            // not a device at all
             "/dev/../dev/null#vid_5566&pid_0009",       //
             "/dev/hidraw999#vid_5566&pid_0009&col01",   // absent
         }) {
        EXPECT_FALSE(backend.Query(path)) << path;
        const HidOpenResult opened = backend.Open(path, true, true);
        EXPECT_FALSE(opened.connection) << path;
        EXPECT_EQ(opened.error, HidOpenError::NotFound) << path;
    }
    // Every path enumeration gives is one that Query finds again.
    for (const HidInterfaceInfo& info : backend.Enumerate()) {
        const auto found = backend.Query(info.path);
        ASSERT_TRUE(found) << info.path;
        EXPECT_EQ(found->vendorId, info.vendorId);
        EXPECT_EQ(found->inputReportLength, info.inputReportLength);
    }
}

TEST(UdevMonitor, StartsAndStopsAndCanStartAgain) {
    UdevDeviceMonitor monitor;
    EXPECT_FALSE(monitor.Start(nullptr));
    ASSERT_TRUE(monitor.Start([](const DeviceChange&) {}));
    EXPECT_FALSE(monitor.Start([](const DeviceChange&) {}));  // already watching
    monitor.Stop();
    monitor.Stop();
    EXPECT_TRUE(monitor.Start([](const DeviceChange&) {}));
}

}  // namespace
}  // namespace tarvik
