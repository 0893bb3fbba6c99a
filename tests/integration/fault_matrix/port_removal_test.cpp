// A serial port pulled out in the middle of an upgrade, through the device object with its link
// threads and real answer timer on the simulated platform. The link's read thread sees the port
// go, and the run ends at once with the failure that says so, rather than wait for a Stop or run
// through its retries.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/one_shot_timer.h"
#include "images.h"
#include "links/usart_device.h"
#include "sim/sim_platform.h"

namespace tarvik::sim {
namespace {

using namespace std::chrono_literals;
using testing::dataBytes;
using testing::makeImage;
using testing::noise;

// Only a hang reaches this.
constexpr auto kDeadline = 20s;
constexpr HandshakeKey kKey{0x3A5C, 0x0F0F};

TEST(SerialPortRemoval, MidTransferEndsTheRunWithThePortGone) {
    SimPlatform platform;
    SerialDeviceConfig config;
    config.appBaudRate = 19200;
    config.key = kKey;
    SerialLineOptions line;
    line.paced = true;  // blocks take their time on the wire, so the port goes while one is sent
    const std::string name = platform.world().addSerialPort(config, line);

    UsartDevice device(platform.serial(), makeThreadTimer(), [] { return std::uint16_t{0x0202}; });
    const auto listed = platform.serial().ListPorts();
    ASSERT_EQ(listed.size(), 1U);
    ASSERT_TRUE(device.Open(listed[0].friendlyName, 19200));

    std::mutex m;
    std::condition_variable cv;
    int progress = 0;
    std::vector<std::uint32_t> results;
    device.SetEventCallback([&](std::uint32_t kind, std::uint32_t value, std::int32_t) {
        const std::lock_guard lock(m);
        if (kind == 1) {
            ++progress;
        } else if (kind == 0) {
            results.push_back(value);
        }
        cv.notify_all();
    });
    device.SetHandshakeKey(kKey);
    const std::vector<ImageSegment> segments{{0x0000, noise(1792 * 12, 41)}};
    device.PrepareUpgrade(makeImage(segments), dataBytes(segments), 19200, 8);
    device.StartUpgrade();

    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return progress >= 2 || !results.empty(); }));
        ASSERT_TRUE(results.empty()) << "the upgrade ended before the port could be pulled";
    }
    ASSERT_TRUE(platform.world().removeSerialPort(name));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return !results.empty(); }))
            << "the run still waits in state " << static_cast<int>(device.runState());
        EXPECT_EQ(results, std::vector<std::uint32_t>{kSerialPortGone});
    }
    EXPECT_EQ(device.runState(), SerialRunState::Idle);
    device.Close();
}

}  // namespace
}  // namespace tarvik::sim
