// tarvik-flash on the real platform, upgrading through the real serial link: its port is the
// slave side of a pseudo-terminal, and the simulated serial device sits on the master side.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QJsonObject>

#include <mutex>
#include <thread>

#include "flash_fixture.h"
#include "platform/linux/termios2.h"
#include "platform/sim/flash.h"
#include "platform/sim/serial_device_model.h"

namespace tarvik::testing {
namespace {

// The test key's handshake constants.
constexpr HandshakeKey kTestHandshake{0x9E37, 4660};
// The device's application talks at the boot loader's own 4800 bit/s, so every byte before the
// switch to the transfer speed is heard right however late the device's thread reads it: the
// speed the slave is set to is read when the bytes are.
constexpr std::uint32_t kAppRate = 4800;

class Pty {
public:
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
            ::ptsname_r(master, name, sizeof name) == 0) {
            slave = name;
        }
    }
    ~Pty() {
        if (master >= 0) {
            ::close(master);
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master = -1;
    std::string slave;
};

// The simulated device on the master side, on a thread of its own.
class MasterSideDevice {
public:
    MasterSideDevice(const Pty& pty, sim::SerialDeviceConfig config)
        : pty_(pty), model_(std::move(config)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        model_.SetTransmit([this](std::span<const std::uint8_t> bytes) {
            [[maybe_unused]] const ssize_t n = ::write(pty_.master, bytes.data(), bytes.size());
        });
        thread_ = std::thread([this] { Run(); });
    }
    ~MasterSideDevice() { Stop(); }

    void Stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
            thread_.join();
            ::close(stop_);
        }
    }
    // Read once Stop has returned.
    const sim::SerialDeviceModel& model() const { return model_; }

private:
    void Run() {
        std::uint8_t buffer[4096];
        while (true) {
            pollfd fds[2] = {{pty_.master, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                // The slave is closed between the child's runs (POLLHUP): look again shortly.
                ::poll(nullptr, 0, 5);
                continue;
            }
            const ssize_t n = ::read(pty_.master, buffer, sizeof buffer);
            if (n <= 0) {
                continue;
            }
            model_.Receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
                           termios2::lineRate(pty_.master).value_or(0));
        }
    }

    const Pty& pty_;
    sim::SerialDeviceModel model_;
    int stop_;
    std::thread thread_;
};

std::vector<std::uint8_t> imageOf(const std::string& data, std::uint32_t address) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                  static_cast<std::uint8_t>(address >> 8),  static_cast<std::uint8_t>(address),
                                  static_cast<std::uint8_t>(data.size() >> 24),
                                  static_cast<std::uint8_t>(data.size() >> 16),
                                  static_cast<std::uint8_t>(data.size() >> 8),
                                  static_cast<std::uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// On the real platform, with nothing of the simulated one.
std::map<std::string, std::string> realPlatform() { return {{"TARVIK_PLATFORM", ""}}; }

TEST(FlashOverPty, UpgradesThroughTheRealSerialLink) {
    TempDir dir;
    const std::size_t kSize = 5000;  // three blocks: 1792, 1792 and 1416 bytes
    const auto package = makePackage(dir, "serial", {"--serial", std::to_string(kAppRate)}, {}, kSize);
    ASSERT_TRUE(package);
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());

    sim::SerialDeviceConfig config;
    config.appBaudRate = kAppRate;
    config.key = kTestHandshake;
    MasterSideDevice device(pty, config);
    // 750000 bit/s is a speed only termios2 can set.
    const ChildResult run = runFlash(dir, {package->string(), "--port", pty.slave, "--speed", "750000", "--json"},
                                     realPlatform());
    device.Stop();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto events = jsonLines(run.out);
    ASSERT_TRUE(events && !events->empty()) << run.out;
    EXPECT_EQ(events->back(), (QJsonObject{{"event", "result"}, {"ok", true}}));

    const auto mismatch = sim::flashMismatch(device.model().flash(), imageOf(firmware(kSize, 6), 0x0800));
    EXPECT_FALSE(mismatch) << *mismatch;
    const sim::SerialDeviceCounters& counters = device.model().counters();
    EXPECT_EQ(counters.enterBoots, 1u);
    EXPECT_EQ(counters.speedChanges, 1u);
    EXPECT_EQ(counters.blocksStored, 3u);
    EXPECT_EQ(counters.finishes, 1u);
    EXPECT_EQ(counters.garbledBytes, 0u);
}

TEST(FlashOverPty, ReportsARefusingDeviceAndAMissingPort) {
    TempDir dir;
    const auto package = makePackage(dir, "serial", {"--serial", std::to_string(kAppRate)});
    ASSERT_TRUE(package);
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());

    sim::SerialDeviceConfig config;
    config.appBaudRate = kAppRate;
    config.key = kTestHandshake;
    config.faults.refusedBlocks = {1, 2, 3};
    MasterSideDevice device(pty, config);
    const ChildResult refused = runFlash(dir, {package->string(), "--port", pty.slave}, realPlatform());
    device.Stop();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("upgrade 1 failed: no valid answer after 3 sendings of a frame (value 2)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(device.model().counters().blocksRefused, 3u);

    const ChildResult missing = runFlash(dir, {package->string(), "--port", "/dev/pts/999999"}, realPlatform());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("tarvik-flash: cannot open the serial port /dev/pts/999999: no such port"),
              std::string::npos)
        << missing.err;
}

TEST(FlashOverPty, ListsAVirtualPortAndTakesItAsListed) {
    TempDir dir;
    const auto package = makePackage(dir, "serial", {"--serial", std::to_string(kAppRate)});
    ASSERT_TRUE(package);
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    auto environment = realPlatform();
    environment["TARVIK_EXTRA_PORTS"] = pty.slave;

    const ChildResult list = runFlash(dir, {"--list", package->string()}, environment);
    EXPECT_EQ(list.status, 0);
    const std::string listed = "Virtual Port (" + pty.slave + ")";
    EXPECT_NE(list.out.find("\n  " + listed + "\n"), std::string::npos) << list.out;

    sim::SerialDeviceConfig config;
    config.appBaudRate = kAppRate;
    config.key = kTestHandshake;
    MasterSideDevice device(pty, config);
    const ChildResult run = runFlash(dir, {package->string(), "--port", listed}, environment);
    device.Stop();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(device.model().counters().finishes, 1u);
}

}  // namespace
}  // namespace tarvik::testing
