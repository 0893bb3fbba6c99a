// Runs inside the QEMU guest as root, after /init has loaded hid, uhid and hid-generic.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "report_descriptor.h"
#include "uhid_device.h"

namespace tarvik::kerneltest {
namespace {

using namespace std::chrono_literals;

// Generous: only a hang reaches it, even under software emulation.
constexpr auto kDeadline = 15s;

// Collects what a device model's output handler saw, for a test thread to wait on.
class OutputLog {
public:
    void Add(std::span<const std::uint8_t> report) {
        std::lock_guard lock(mutex_);
        reports_.emplace_back(report.begin(), report.end());
        changed_.notify_all();
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return reports_.size() >= count; });
    }
    std::vector<std::vector<std::uint8_t>> Reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> reports_;
};

// The guest itself: without this the product's checks below would fail for reasons of the
// environment, and the failure would point at the wrong code.
TEST(GuestKernel, UhidDeviceGetsHidrawNodeThatCarriesReportsBothWays) {
    const auto descriptor = VendorDescriptor({{1, 64, 64, 0}, {2, 64, 64, 0}});
    OutputLog outputs;
    std::string error;
    auto device = UhidDevice::Create({"tarvik guest probe", "probe-1", 0x4d3a, 0x0b1c, descriptor},
                                     [&](std::span<const std::uint8_t> r) { outputs.Add(r); }, error);
    ASSERT_TRUE(device) << error;
    EXPECT_TRUE(device->realtime()) << "the device model cannot keep pace with a streaming host";
    const auto node = device->WaitForHidraw(kDeadline);
    ASSERT_TRUE(node) << "no hidraw node appeared for the uhid device";

    const int fd = ::open(node->c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << *node;

    hidraw_report_descriptor rd{};
    int size = 0;
    ASSERT_EQ(::ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
    rd.size = static_cast<std::uint32_t>(size);
    ASSERT_EQ(::ioctl(fd, HIDIOCGRDESC, &rd), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(rd.value, rd.value + rd.size), descriptor);

    std::array<std::uint8_t, 65> viaWrite{};
    viaWrite[0] = 2;
    viaWrite[1] = 0x55;
    viaWrite[64] = 0x77;
    ASSERT_EQ(::write(fd, viaWrite.data(), viaWrite.size()), 65);
    std::array<std::uint8_t, 65> viaIoctl{};
    viaIoctl[0] = 1;
    viaIoctl[1] = 0xAA;
    ASSERT_GE(::ioctl(fd, HIDIOCSOUTPUT(viaIoctl.size()), viaIoctl.data()), 0);
    ASSERT_TRUE(outputs.WaitFor(2, kDeadline));
    const auto reports = outputs.Reports();
    EXPECT_EQ(reports[0], std::vector<std::uint8_t>(viaWrite.begin(), viaWrite.end()));
    EXPECT_EQ(reports[1], std::vector<std::uint8_t>(viaIoctl.begin(), viaIoctl.end()));

    std::array<std::uint8_t, 65> input{};
    input[0] = 1;
    input[1] = 0xAA;
    input[2] = 0xFF;
    ASSERT_TRUE(device->SendInput(input));
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    std::array<std::uint8_t, 128> got{};
    ASSERT_EQ(::read(fd, got.data(), got.size()), 65);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), got.begin()));

    ::close(fd);
    EXPECT_TRUE(device->WaitUntilClosed(kDeadline));
    device.reset();
}

}  // namespace
}  // namespace tarvik::kerneltest
