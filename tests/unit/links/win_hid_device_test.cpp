// The HID device object on the simulated platform: link and run together, from the application's
// EnterBoot to the boot loader's Complete.

#include "links/win_hid_device.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_timer.h"
#include "links/hid_discovery.h"
#include "protocol/frames.h"
#include "sim/flash_memory.h"
#include "sim/sim_platform.h"

namespace tarvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto kDeadline = std::chrono::seconds(15);  // only a hang reaches it
constexpr HandshakeKey kKey{0x2345, 0x0101};
constexpr std::uint16_t kAppVendor = 0x1234;
constexpr std::uint16_t kAppProduct = 0x5678;

// Lays out one segment: a big-endian 32-bit address, a big-endian 32-bit length, then length bytes
// seed, seed+13, seed+26 and so on, wrapping mod 256. segment(0x0100, 1024, 1) is 1032 bytes.
Bytes segment(std::uint32_t address, std::size_t length, std::uint8_t seed) {
    Bytes out = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                 static_cast<std::uint8_t>(address >> 8),  static_cast<std::uint8_t>(address),
                 static_cast<std::uint8_t>(length >> 24),  static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8),   static_cast<std::uint8_t>(length)};
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(static_cast<std::uint8_t>(seed + i * 13));
    }
    return out;
}

// What the run reports and the device changes the platform announces.
class Observer {
public:
    // Kind 0 is filed as a result and any other kind as progress; the third argument is ignored.
    RunEvent events() {
        return [this](std::uint32_t kind, std::uint32_t value, std::int32_t) {
            {
                const std::lock_guard lock(mutex_);
                (kind == 0 ? results_ : progress_).push_back(value);
            }
            changed_.notify_all();
        };
    }
    // Only arrivals are kept; other kinds of change just wake waiters.
    DeviceMonitor::Callback changes() {
        return [this](const DeviceChange& change) {
            {
                const std::lock_guard lock(mutex_);
                if (change.kind == DeviceChange::Kind::Arrival) {
                    arrivals_.push_back(change.path);
                }
            }
            changed_.notify_all();
        };
    }
    // Waits in 20 ms slices up to kDeadline. Between slices it runs whileWaiting with the mutex
    // released, so that call may take locks or trigger callbacks itself. Returns the first result,
    // or nullopt at the deadline.
    std::optional<std::uint32_t> WaitForResult(const std::function<void()>& whileWaiting = {}) {
        std::unique_lock lock(mutex_);
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (results_.empty() && std::chrono::steady_clock::now() < end) {
            if (whileWaiting) {
                lock.unlock();
                whileWaiting();
                lock.lock();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !results_.empty(); });
        }
        return results_.empty() ? std::nullopt : std::optional(results_.front());
    }
    // Rescans every recorded arrival on each wake, so a path that arrived before the call is found
    // too.
    std::optional<std::string> WaitForArrival(const std::function<bool(const std::string&)>& wanted) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, kDeadline, [&] {
            for (const std::string& path : arrivals_) {
                if (wanted(path)) {
                    found = path;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::uint32_t> progress() const {
        const std::lock_guard lock(mutex_);
        return progress_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> results_;
    std::vector<std::uint32_t> progress_;
    std::vector<std::string> arrivals_;
};

class WinHidDeviceOnSim : public testing::Test {
protected:
    // The image is two segments of 1032 and 136 bytes. Their data is 1024 + 128 = 1152 bytes, the
    // count passed to PrepareUpgrade.
    WinHidDeviceOnSim() {
        image = segment(0x0100, 1024, 1);
        const Bytes second = segment(0x4000, 128, 200);
        image.insert(image.end(), second.begin(), second.end());
        device.SetHandshakeKey(kKey);
        device.SetEventCallback(observer.events());
        device.PrepareUpgrade(image, 1152);
    }

    sim::SimPlatform platform;
    ManualTimer* timer = new ManualTimer;  // owned by the device
    // Declared before device, so it outlives the device that holds its event callback.
    Observer observer;
    WinHidDevice device{platform.hid(), std::unique_ptr<OneShotTimer>(timer), [] { return std::uint16_t{777}; }};
    Bytes image;
};

TEST_F(WinHidDeviceOnSim, SendsTheApplicationToItsBootLoaderAndUpgradesIt) {
    sim::HidBootloaderConfig bootLoader;
    bootLoader.key = kKey;
    const sim::SimDeviceId id = platform.world().plugHidApplication({kAppVendor, kAppProduct}, bootLoader);
    const std::unique_ptr<DeviceMonitor> monitor = platform.makeDeviceMonitor();
    ASSERT_TRUE(monitor->Start(observer.changes()));

    hid_discovery::PathList app;
    ASSERT_TRUE(hid_discovery::FindByCollection(platform.hid(), app, kAppVendor, kAppProduct, 0, 2));
    ASSERT_EQ(app.size(), 1u);
    ASSERT_TRUE(device.Open(app[0]));
    // Sent to the application, which then reappears as its boot loader; the link is closed before
    // waiting for that.
    device.SetOutputReport(hidEnterBootFrame());
    device.Close();

    // Matched by ids, since the boot loader appears under a new path.
    const auto boot = observer.WaitForArrival([&](const std::string& path) {
        return hid_discovery::PathHasIds(platform.hid(), path, 0x5566, 0x0009);
    });
    ASSERT_TRUE(boot);
    ASSERT_TRUE(device.Open(*boot));
    EXPECT_EQ(device.OutputPayloadLength(), 64);
    ASSERT_TRUE(device.StartUpgrade(1));
    EXPECT_EQ(observer.WaitForResult(), 0u);
    monitor->Stop();

    EXPECT_FALSE(device.isOpen());  // every end of a run closes the link
    EXPECT_EQ(device.runState(), HidRunState::Idle);
    ASSERT_FALSE(observer.progress().empty());
    EXPECT_EQ(observer.progress().back(), 100u);
    const auto state = platform.world().hidDevice(id);
    ASSERT_TRUE(state);
    const auto mismatch = sim::flashMismatch(state->flash, image);
    EXPECT_FALSE(mismatch) << *mismatch;
    // completedWith carries the 1 passed to StartUpgrade.
    EXPECT_EQ(state->completedWith, std::optional<std::uint8_t>(1));
}

TEST_F(WinHidDeviceOnSim, ADeviceGoneMidRunEndsTheRunAtOnceWithoutTheAnswerTimer) {
    sim::HidBootloaderConfig bootLoader;
    bootLoader.key = kKey;
    // The simulated device unplugs after its third data report.
    bootLoader.faults.unplugAfterDataReport = 3;
    const sim::SimDeviceId id = platform.world().plugHidBootloader(bootLoader);
    hid_discovery::PathList boot;
    ASSERT_TRUE(hid_discovery::FindByIds(platform.hid(), boot, 0x5566, 0x0009));
    ASSERT_TRUE(device.Open(boot[0]));
    ASSERT_TRUE(device.StartUpgrade(0));
    // The link's read thread sees the device go; the answer timer, on the manual clock, never fires.
    const auto result = observer.WaitForResult();
    EXPECT_EQ(result, HidRun::kDeviceGone);
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.OutputPayloadLength(), 0);
    // The run stopped at the unplug, three data reports in.
    EXPECT_EQ(platform.world().hidDevice(id)->counters.dataReports, 3u);
}

}  // namespace
}  // namespace tarvik
