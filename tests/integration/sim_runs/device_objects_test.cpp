// Whole upgrades through the device objects, with their link threads and real answer timers, on
// the simulated platform's backends: discovery, EnterBoot over the control channel, the device
// re-enumerating as its boot loader, and the run to the end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/one_shot_timer.h"
#include "images.h"
#include "links/hid_discovery.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "protocol/frames.h"
#include "sim/sim_platform.h"

namespace tarvik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using testing::dataBytes;
using testing::makeImage;
using testing::noise;

// Only a hang reaches this.
constexpr auto kDeadline = 20s;
// The handshake key that the simulated boot loaders are configured with and that each device
// object is given, so the handshake can succeed.
constexpr HandshakeKey kKey{0x2F3D, 0x1F1F};

// The result a run reports, from whichever thread it comes.
class Result {
public:
    // Only events of kind 0 carry the run's result; every other kind, and the third argument, is
    // ignored. The lambda may run on a link or timer thread, so the value is stored under the lock
    // before waiters are woken.
    RunEvent callable() {
        return [this](std::uint32_t kind, std::uint32_t value, std::int32_t) {
            if (kind != 0) {
                return;
            }
            std::lock_guard lock(m);
            result = value;
            cv.notify_all();
        };
    }
    // Returns nullopt if no result comes within kDeadline, so a hung run fails the check instead
    // of blocking the test.
    std::optional<std::uint32_t> wait() {
        std::unique_lock lock(m);
        cv.wait_for(lock, kDeadline, [&] { return result.has_value(); });
        return result;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::uint32_t> result;
};

// HID arrivals as the platform's monitor reports them.
class Arrivals {
public:
    // The monitor is started here and its callback runs on the platform's thread, so `paths` is
    // only touched under `m`. Creating Arrivals before a device is plugged records arrivals that
    // happen before `waitFor` is called.
    explicit Arrivals(SimPlatform& platform) : monitor(platform.makeDeviceMonitor()) {
        EXPECT_TRUE(monitor->Start([this](const DeviceChange& change) {
            if (change.kind != DeviceChange::Kind::Arrival) {
                return;
            }
            std::lock_guard lock(m);
            paths.push_back(change.path);
            cv.notify_all();
        }));
    }
    // The first arrival since the last call whose path passes `accept`.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& accept) {
        std::unique_lock lock(m);
        std::optional<std::string> found;
        // `seen` moves past rejected paths as well, so a path is looked at once only. For example,
        // with paths [application, boot loader] and a boot-loader filter, index 0 is skipped,
        // index 1 is returned, and `seen` ends at 2.
        cv.wait_for(lock, kDeadline, [&] {
            for (; seen < paths.size(); ++seen) {
                if (accept(paths[seen])) {
                    found = paths[seen++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> paths;
    std::size_t seen = 0;
    // Declared last, so it is destroyed before the mutex, condition variable and list its callback
    // uses.
    std::unique_ptr<DeviceMonitor> monitor;
};

TEST(DeviceObjectsOnSimulatedPlatform, HidUpgradeFromApplicationToBootLoaderAndBack) {
    SimPlatform platform;
    // The device stays away for this long between leaving as the application and arriving as the
    // boot loader.
    platform.world().setReenumerationDelay(30ms);
    Arrivals arrivals(platform);
    HidApplicationConfig app;
    app.vendorId = 0x1234;
    app.productId = 0x5678;
    HidBootloaderConfig bootLoader;
    bootLoader.key = kKey;
    bootLoader.addressHigh = 0x0800;
    const SimDeviceId id = platform.world().plugHidApplication(app, bootLoader);

    hid_discovery::PathList found;
    ASSERT_TRUE(hid_discovery::FindByCollection(platform.hid(), found, 0x1234, 0x5678, 0, 2));
    // Exactly one application interface must be found, so `found[0]` is the device just plugged.
    ASSERT_EQ(found.size(), 1U);

    WinHidDevice device(platform.hid(), makeThreadTimer(), [] { return std::uint16_t{0x4321}; });
    ASSERT_TRUE(device.Open(found[0]));
    // The EnterBoot frame goes to the application. The object is closed afterwards so that it can
    // later open the boot loader's path.
    device.SetOutputReport(hidEnterBootFrame());
    device.Close();

    // The boot loader enumerates under IDs that differ from the application's, which tells its
    // arrival apart from any other.
    auto isBootLoader = [&](const std::string& path) {
        return hid_discovery::PathHasIds(platform.hid(), path, 0x5566, 0x0009);
    };
    const auto bootPath = arrivals.waitFor(isBootLoader);
    ASSERT_TRUE(bootPath);

    // 6400 bytes at the start of flash and 192 bytes at 64 KiB above it.
    const std::vector<ImageSegment> segments{{0x08000000, noise(64 * 100, 21)}, {0x08010000, noise(64 * 3, 22)}};
    const Bytes image = makeImage(segments);
    Result result;
    device.SetEventCallback(result.callable());
    device.SetHandshakeKey(kKey);
    // Callback, key and image are set before Open and StartUpgrade, while the device is closed.
    device.PrepareUpgrade(image, dataBytes(segments));
    ASSERT_TRUE(device.Open(*bootPath));
    ASSERT_TRUE(device.StartUpgrade(1));
    EXPECT_EQ(result.wait(), std::optional<std::uint32_t>(0));
    // At the end of the run the device object closes the link itself.
    EXPECT_FALSE(device.isOpen());

    const auto state = platform.world().hidDevice(id);
    EXPECT_EQ(flashMismatch(state->flash, image), std::nullopt);
    // The device records the argument given to StartUpgrade.
    EXPECT_EQ(state->completedWith, std::optional<std::uint8_t>(1));
    // A single run lets the device start its new application.
    EXPECT_TRUE(arrivals.waitFor([&](const std::string& path) {
        return hid_discovery::PathHasCollection(platform.hid(), path, 0x1234, 0x5678, 0, 2);
    }));
}

TEST(DeviceObjectsOnSimulatedPlatform, HidRunEndsWhenTheDeviceIsPulledMidway) {
    SimPlatform platform;
    HidBootloaderConfig bootLoader;
    bootLoader.key = kKey;
    // The image is 40 reports of 64 bytes, so unplugging after the tenth cuts the run off partway.
    bootLoader.faults.unplugAfterDataReport = 10;
    platform.world().plugHidBootloader(bootLoader);
    hid_discovery::PathList found;
    ASSERT_TRUE(hid_discovery::FindByIds(platform.hid(), found, 0x5566, 0x0009));

    WinHidDevice device(platform.hid(), makeThreadTimer(), [] { return std::uint16_t{1}; });
    Result result;
    device.SetEventCallback(result.callable());
    device.SetHandshakeKey(kKey);
    const std::vector<ImageSegment> segments{{0, noise(64 * 40, 23)}};
    device.PrepareUpgrade(makeImage(segments), dataBytes(segments));
    ASSERT_TRUE(device.Open(found[0]));
    ASSERT_TRUE(device.StartUpgrade(1));
    // The link sees the device go and ends the run at once, without waiting out the answer timer.
    EXPECT_EQ(result.wait(), std::optional<std::uint32_t>(HidRun::kDeviceGone));
    // A run that ends because the device is gone also leaves the link closed.
    EXPECT_FALSE(device.isOpen());
}

TEST(DeviceObjectsOnSimulatedPlatform, SerialUpgradeOnAPacedLine) {
    SimPlatform platform;
    SerialDeviceConfig config;
    config.appBaudRate = 19200;
    config.key = kKey;
    SerialLineOptions line;
    line.paced = true;
    const std::string name = platform.world().addSerialPort(config, line);

    UsartDevice device(platform.serial(), makeThreadTimer(), [] { return std::uint16_t{0x0101}; });
    const auto listed = platform.serial().ListPorts();
    ASSERT_EQ(listed.size(), 1U);
    // Opened at the application's own rate of 19200 bit/s.
    ASSERT_TRUE(device.Open(listed[0].friendlyName, 19200));
    // While it is open, the port is not listed; it comes back after Close.
    EXPECT_TRUE(platform.serial().ListPorts().empty());

    const std::vector<ImageSegment> segments{{0x0000, noise(3000, 24)}, {0x2000, noise(100, 25)}};
    const Bytes image = makeImage(segments);
    Result result;
    device.SetEventCallback(result.callable());
    device.SetHandshakeKey(kKey);
    // The run is told the application's rate, and selection 9 leads to the 115200 bit/s checked
    // below.
    device.PrepareUpgrade(image, dataBytes(segments), 19200, 9);
    device.StartUpgrade();
    // A successful serial run reports 1, not the 0 that the HID run reports.
    EXPECT_EQ(result.wait(), std::optional<std::uint32_t>(1));

    const auto state = platform.world().serialPort(name);
    EXPECT_EQ(flashMismatch(state->flash, image), std::nullopt);
    EXPECT_EQ(state->hostRate, 115200U);
    // The device must be back in its application after the run, not left in its boot loader.
    EXPECT_EQ(state->mode, SerialDeviceMode::Application);
    device.Close();
    EXPECT_EQ(platform.serial().ListPorts().size(), 1U);
}

}  // namespace
}  // namespace tarvik::sim
