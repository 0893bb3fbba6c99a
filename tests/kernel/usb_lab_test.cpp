// The USB lab: real USB devices on the guest's dummy_hcd bus (FunctionFS gadgets), enumerated by
// the guest's own usbhid, hidraw and cdc-acm drivers, upgraded by the real tarvik-flash. Runs
// inside the QEMU guest as root; run.sh puts the program, its key and packages under /lab.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usb_lab_models.h"
#include "uhid_device.h"

namespace tarvik::kerneltest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: only a hang reaches them, even under software emulation.
constexpr auto kDeadline = 20s;
constexpr auto kFlashDeadline = 60s;
// Another user than root, for the access cases.
constexpr uid_t kUser = 1000;

constexpr HandshakeKey kKey{0x1D0B, 0x7A31};
constexpr std::uint32_t kImageAddress = 0x08000000;
constexpr std::uint16_t kAddressHigh = kImageAddress >> 16;
constexpr std::uint32_t kAppBaudRate = 115200;

const std::string kFlash = "/lab/tarvik-flash";
const std::string kKeyFile = "/lab/tarvik.key";
const std::string kHidPackage = "/lab/hid.gini";
const std::string kSerialPackage = "/lab/serial.gini";

std::vector<std::uint8_t> image() {
    std::ifstream file("/lab/image.bin", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

struct FlashRun {
    int status = -1;  // the exit status, -1 when it had to be killed
    std::string output;  // standard output and error together
};

std::ostream& operator<<(std::ostream& out, const FlashRun& run) {
    return out << "tarvik-flash exit " << run.status << ", said:\n" << run.output;
}

struct FlashChild {
    pid_t pid = -1;
    int output = -1;  // the read end of its standard output and error
};

// Starts tarvik-flash with `args`, as root or as another user.
FlashChild startFlash(const std::vector<std::string>& args, bool asUser = false) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    // Built before the fork: the child of a threaded program may only make async-signal-safe
    // calls, and allocating is not one.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kFlash.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The guest's environment (a sanitizer's options among it), with a home for the settings.
    std::vector<char*> envp;
    char home[] = "HOME=/tmp";
    envp.push_back(home);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with("HOME=")) {
            envp.push_back(*variable);
        }
    }
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0)) {
            ::_exit(126);
        }
        ::execve(kFlash.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    return {child, out[0]};
}

// Collects what a started tarvik-flash says until it ends (or kills it once it has run too long).
FlashRun finishFlash(const FlashChild& flash) {
    FlashRun run;
    if (flash.pid < 0) {
        run.output = "tarvik-flash could not be started (pipe failed)";
        return run;
    }
    const pid_t child = flash.pid;
    const int output = flash.output;
    const auto end = std::chrono::steady_clock::now() + kFlashDeadline;
    char buffer[512];
    bool killed = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd fd{output, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) {
            ::kill(child, SIGKILL);
            killed = true;
            run.output += "\n(killed: still running after " + std::to_string(kFlashDeadline.count()) + " s)";
            break;
        }
        const ssize_t n = ::read(output, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs tarvik-flash with `args`, as root or as another user, and collects what it said.
FlashRun runFlash(const std::vector<std::string>& args, bool asUser = false) {
    return finishFlash(startFlash(args, asUser));
}

// The drivers bound to the interfaces usbhid has, as sysfs lists them ("1-1:1.0 ...").
std::string usbhidInterfaces() {
    std::string bound;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/drivers/usbhid", ignored)) {
        bound += entry.path().filename().string() + " ";
    }
    return bound;
}

std::vector<std::string> hidArgs() { return {kHidPackage, "--key", kKeyFile, "--wait", "30"}; }

std::vector<std::string> serialArgs(std::uint32_t speed) {
    return {kSerialPackage, "--key", kKeyFile, "--port", "ttyACM0", "--speed", std::to_string(speed), "--wait", "30"};
}

// The hidraw node of the first HID device with these ids, once the kernel made it.
std::string waitForHidraw(std::uint16_t vendorId, std::uint16_t productId) {
    char id[32];
    std::snprintf(id, sizeof id, "HID_ID=0003:%08X:%08X", vendorId, productId);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", error)) {
            if (ReadTextFile(entry.path().string() + "/device/uevent").find(id) != std::string::npos) {
                return "/dev/" + entry.path().filename().string();
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

bool waitForNode(const std::string& node) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (::access(node.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

sim::HidBootloaderConfig bootLoaderConfig() {
    sim::HidBootloaderConfig config;
    config.key = kKey;
    config.addressHigh = kAddressHigh;
    return config;
}

sim::SerialDeviceConfig serialConfig() {
    sim::SerialDeviceConfig config;
    config.appBaudRate = kAppBaudRate;
    config.key = kKey;
    config.addressHigh = kAddressHigh;
    return config;
}

struct HidCase {
    const char* name;
    bool outEndpoint;
};

class UsbLabHid : public ::testing::TestWithParam<HidCase> {};

// The restart report goes as a SET_REPORT request on endpoint 0 whatever endpoints the
// application interface has: with an interrupt OUT endpoint the device below reads it from
// endpoint 0 only, so only the control transfer makes it restart.
TEST_P(UsbLabHid, UpgradeSendsTheRestartOnEndpointZeroAndWritesTheImageIntoTheBootLoader) {
    UsbHidLabConfig config;
    config.applicationOutEndpoint = GetParam().outEndpoint;
    config.enterBootOnlyOnControl = true;
    config.bootLoader = bootLoaderConfig();
    std::string error;
    auto device = UsbHidLabDevice::Create(config, error);
    ASSERT_TRUE(device) << error;
    ASSERT_FALSE(waitForHidraw(kLabAppVendorId, kLabAppProductId).empty());

    const FlashRun run = runFlash(hidArgs());
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.output, Not(HasSubstr("note:")));
    const auto reports = device->ApplicationReports();
    ASSERT_EQ(reports.size(), 1U) << run;
    EXPECT_EQ(reports[0].first, ReportRoad::Control);
    EXPECT_EQ(reports[0].second.size(), 65U);
    EXPECT_EQ(std::vector<std::uint8_t>(reports[0].second.begin(), reports[0].second.begin() + 5),
              (std::vector<std::uint8_t>{0x02, 0x55, 0xFF, 0x00, 0x00}));
    ASSERT_TRUE(device->WaitForBootLoader(kDeadline, error)) << error;
    const std::vector<std::uint8_t> expected = image();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(device->Flash(kImageAddress, expected.size()), expected);
    EXPECT_EQ(device->BootLoaderCounters().completes, 1U);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, UsbLabHid,
                         ::testing::Values(HidCase{"InAndOut", true}, HidCase{"InOnly", false}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A user without access to the device's usbfs node still gets the restart out, over the interrupt
// endpoint, and is told so; the boot loader's node, closed to that user, is named as permission
// denied rather than waited for.
TEST(UsbLab, WithoutTheUsbNodeTheRestartTakesTheInterruptRoadWithANoteAndAClosedNodeIsPermissionDenied) {
    UsbHidLabConfig config;
    config.bootLoader = bootLoaderConfig();
    std::string error;
    auto device = UsbHidLabDevice::Create(config, error);
    ASSERT_TRUE(device) << error;
    const std::string node = waitForHidraw(kLabAppVendorId, kLabAppProductId);
    ASSERT_FALSE(node.empty());
    ASSERT_EQ(::chmod(node.c_str(), 0666), 0);

    const FlashRun run = runFlash(hidArgs(), true);
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.output, HasSubstr("tarvik-flash: note: cannot use /dev/bus/usb/")) << run;
    EXPECT_THAT(run.output, HasSubstr("(Permission denied)")) << run;
    EXPECT_THAT(run.output, HasSubstr("You may not open the boot loader 5566:0009 (/dev/hidraw")) << run;
    const auto reports = device->ApplicationReports();
    ASSERT_EQ(reports.size(), 1U) << run;
    EXPECT_EQ(reports[0].first, ReportRoad::Interrupt);
}

// A device that stalls the restart request on the control channel gets it once, and once more
// through the HID driver, which keeps (gets back) its interface: the device stays usable, and the
// node the driver makes anew is not taken for a new device to switch again and again while Start
// is on.
TEST(UsbLab, ARefusedRestartIsTriedOnceThroughTheHidDriverWhichKeepsTheDevice) {
    UsbHidLabConfig config;
    config.stallsSetReport = true;
    config.enterBootOnlyOnControl = true;
    config.bootLoader = bootLoaderConfig();
    std::string error;
    auto device = UsbHidLabDevice::Create(config, error);
    ASSERT_TRUE(device) << error;
    ASSERT_FALSE(waitForHidraw(kLabAppVendorId, kLabAppProductId).empty());

    const FlashRun run = runFlash({kHidPackage, "--key", kKeyFile, "--wait", "6"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.output, HasSubstr("no upgrade began within")) << run;
    EXPECT_THAT(run.output, HasSubstr("refused the restart report on the control channel")) << run;
    EXPECT_THAT(run.output, HasSubstr("sent it once more through the HID driver")) << run;
    const auto reports = device->ApplicationReports();
    ASSERT_EQ(reports.size(), 2U) << run;
    EXPECT_EQ(reports[0].first, ReportRoad::Control);
    EXPECT_EQ(reports[1].first, ReportRoad::Interrupt);
    EXPECT_EQ(std::vector<std::uint8_t>(reports[1].second.begin(), reports[1].second.begin() + 5),
              (std::vector<std::uint8_t>{0x02, 0x55, 0xFF, 0x00, 0x00}));
    // usbhid has the interface again, with a node of its own.
    EXPECT_FALSE(waitForHidraw(kLabAppVendorId, kLabAppProductId).empty());
    const std::string driver = usbhidInterfaces();
    EXPECT_THAT(driver, HasSubstr(":1.0")) << "usbhid is bound to: " << driver;
}

// SIGTERM while the restart request waits on a device that never answers it: the request runs
// out on the switch's own thread, and the interface that usbfs took from usbhid is given back
// before the program ends, not left without a driver until the device is plugged in again.
TEST(UsbLab, SigtermDuringAnUnansweredRestartGivesTheInterfaceBackToUsbhid) {
    UsbHidLabConfig config;
    config.ignoresSetReport = true;
    config.enterBootOnlyOnControl = true;
    config.bootLoader = bootLoaderConfig();
    std::string error;
    auto device = UsbHidLabDevice::Create(config, error);
    ASSERT_TRUE(device) << error;
    ASSERT_FALSE(waitForHidraw(kLabAppVendorId, kLabAppProductId).empty());

    const FlashChild flash = startFlash(hidArgs());
    ASSERT_GE(flash.pid, 0);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (device->ApplicationReports().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    const bool asked = !device->ApplicationReports().empty();
    // usbhid is off the interface while the request waits.
    const std::string duringRequest = usbhidInterfaces();
    ::kill(flash.pid, SIGTERM);
    const FlashRun run = finishFlash(flash);
    ASSERT_TRUE(asked) << "the restart request never reached the device; " << run;
    if (duringRequest.find(":1.0") != std::string::npos) {
        // Only a guest held up for a second between two polls gets here: the check below still holds.
        std::printf("note: the restart request had run out before the signal came\n");
    }
    EXPECT_EQ(run.status, 130) << run;
    EXPECT_THAT(usbhidInterfaces(), HasSubstr(":1.0")) << "usbhid has not got the interface back; " << run;
    EXPECT_FALSE(waitForHidraw(kLabAppVendorId, kLabAppProductId).empty());
}

TEST(UsbLab, UnplugDuringAHidUpgradeEndsTheRunAtOnceWithTheReason) {
    UsbHidLabConfig config;
    config.bootLoader = bootLoaderConfig();
    config.bootLoader.faults.unplugAfterDataReport = 20;
    std::string error;
    auto device = UsbHidLabDevice::Create(config, error);
    ASSERT_TRUE(device) << error;
    ASSERT_FALSE(waitForHidraw(kLabAppVendorId, kLabAppProductId).empty());

    const FlashRun run = runFlash(hidArgs());
    EXPECT_EQ(run.status, 1) << run;
    // Not the answer timeout's "no answer within": the link saw the device go.
    EXPECT_THAT(run.output, HasSubstr("failed: the device went away")) << run;
    EXPECT_TRUE(device->BootLoaderUnplugged());
}

class UsbLabSerial : public ::testing::TestWithParam<std::uint32_t> {};

// The device checks every line setting the tool makes: the restart at the application's speed,
// the wake bytes at 4800 bit/s and the blocks at the upgrade speed (bytes sent at any other speed
// reach the model garbled, so the image arrives only at the right ones), always 8N1, and DTR and
// RTS held off from the first line setting on. A few garbled bytes are no fault: under emulation a
// frame's answer can come after the tool's timer and the frame is resent at the speed it was sent
// at, while the device already moved on.
TEST_P(UsbLabSerial, UpgradeOverTtyAcmAtTheChosenSpeed) {
    const std::uint32_t speed = GetParam();
    std::string error;
    auto device = UsbSerialLabDevice::Create(serialConfig(), error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(waitForNode("/dev/ttyACM0"));

    const FlashRun run = runFlash(serialArgs(speed));
    EXPECT_EQ(run.status, 0) << run;
    const std::vector<std::uint8_t> expected = image();
    EXPECT_EQ(device->Flash(kImageAddress, expected.size()), expected);

    const std::vector<LineEvent> events = device->LineEvents();
    std::vector<std::uint32_t> rates;
    std::string lines;
    for (const LineEvent& event : events) {
        if (event.kind == LineEvent::Kind::Coding) {
            lines += " coding " + std::to_string(event.rate) + "/" + std::to_string(event.dataBits) + "/" +
                     std::to_string(event.parity) + "/" + std::to_string(event.stopBits);
            EXPECT_EQ(event.dataBits, 8);
            EXPECT_EQ(event.parity, 0);
            EXPECT_EQ(event.stopBits, 0);
            if (rates.empty() || rates.back() != event.rate) {
                rates.push_back(event.rate);
            }
        } else {
            lines += std::string(" lines dtr=") + (event.dtr ? "1" : "0") + " rts=" + (event.rts ? "1" : "0");
        }
    }
    // cdc-acm sets 9600 bit/s when it binds; the tool's settings follow.
    const auto first = std::find(rates.begin(), rates.end(), kAppBaudRate);
    ASSERT_NE(first, rates.end()) << lines;
    EXPECT_EQ(std::vector<std::uint32_t>(first, rates.end()), (std::vector<std::uint32_t>{kAppBaudRate, 4800, speed}))
        << lines;
    // The kernel's open raises DTR and RTS for an instant; the tool drops them before its first
    // line setting, and they stay off.
    const auto firstSetting = std::find_if(events.begin(), events.end(), [](const LineEvent& e) {
        return e.kind == LineEvent::Kind::Coding && e.rate == kAppBaudRate;
    });
    bool raised = false;
    bool raisedByTheOpen = false;
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->kind == LineEvent::Kind::ControlLines) {
            raised = it->dtr || it->rts;
            raisedByTheOpen = raisedByTheOpen || (raised && it < firstSetting);
            if (it > firstSetting) {
                EXPECT_FALSE(raised) << lines;
            }
        }
        if (it == firstSetting) {
            EXPECT_FALSE(raised) << "DTR or RTS still on at the first line setting:" << lines;
        }
    }
    // Otherwise the check above would have nothing to see.
    EXPECT_TRUE(raisedByTheOpen) << "the kernel's open no longer raises DTR or RTS:" << lines;
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbLabSerial, ::testing::Values(115200U, 1000000U));

TEST(UsbLab, ThePortListNamesTheUsbSerialDeviceByItsStrings) {
    std::string error;
    auto device = UsbSerialLabDevice::Create(serialConfig(), error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(waitForNode("/dev/ttyACM0"));
    const FlashRun run = runFlash({kSerialPackage, "--key", kKeyFile, "--list"});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.output, HasSubstr(std::string(kLabSerialManufacturer) + " " + kLabSerialProduct + " (ttyACM0)"))
        << run;
}

TEST(UsbLab, UnplugDuringASerialUpgradeEndsTheRunAtOnceWithTheReason) {
    sim::SerialDeviceConfig config = serialConfig();
    config.faults.unplugAtFrame = 6;
    std::string error;
    auto device = UsbSerialLabDevice::Create(config, error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(waitForNode("/dev/ttyACM0"));

    const FlashRun run = runFlash(serialArgs(115200));
    EXPECT_EQ(run.status, 1) << run;
    // Not the retry rule's "no valid answer after 3 sendings": the link saw the port go.
    EXPECT_THAT(run.output, HasSubstr("failed: the serial port went away")) << run;
    EXPECT_EQ(device->Mode(), sim::SerialDeviceMode::Unplugged);
}

TEST(UsbLab, APortTheUserMayNotOpenIsNamedAsPermissionDenied) {
    std::string error;
    auto device = UsbSerialLabDevice::Create(serialConfig(), error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(waitForNode("/dev/ttyACM0"));
    ASSERT_EQ(::chmod("/dev/ttyACM0", 0600), 0);

    const FlashRun run = runFlash(serialArgs(115200), true);
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.output, HasSubstr("cannot open the serial port ttyACM0: permission denied")) << run;
    EXPECT_EQ(device->Counters().enterBoots, 0U);
}

}  // namespace
}  // namespace tarvik::kerneltest
