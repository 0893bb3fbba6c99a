// The reference boot loader's Linux serial port on a pseudo-terminal, driven by the real host
// (tarvik-flash over the real termios link) and by the conformance kit: both ends proven
// together, the kit's power shown on the mutants, and a power cut after every flash operation.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "flash_fixture.h"

namespace tarvik::testing {
namespace {

constexpr std::uint32_t kAppStart = 0x2000;  // the Linux board's application area

// tarvik-device-serial, started and read line by line: the pty's path first, then what it runs.
class DevicePort {
public:
    DevicePort(const std::string& program, const std::filesystem::path& flash, std::vector<std::string> extra = {})
        : DevicePort([&] {
              std::vector<std::string> args{program, "--flash", flash.string()};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }(), {}) {}
    // Any program whose first line of output names its pty, run in `directory` when given.
    DevicePort(std::vector<std::string> args, const std::filesystem::path& directory) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        path_ = line();
        if (const auto at = path_.find("/dev/pts/"); at != std::string::npos) {
            path_ = path_.substr(at, path_.find_first_of(" (", at) - at);
        }
    }
    ~DevicePort() {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& path() const { return path_; }
    // The next line the device prints; empty when it ended or printed nothing for 20 s (a hang).
    std::string line() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            char chunk[256];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return {};
    }
    // Ends it (if it still runs) and returns its exit status.
    int stop() {
        if (pid_ <= 0) return status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    // The exit status once it has ended by itself (a power cut), waiting up to 10 s.
    int waitForExit() {
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string path_;
    std::string buffer_;
};

std::filesystem::path serialPackage(const TempDir& dir, std::size_t size) {
    const auto image = dir / "app.bin";
    writeFile(image, firmware(size, 3));
    const auto package = dir / "app.gini";
    const ChildResult built = runChild({TARVIK_PACK, "build", "--key", TARVIK_TEST_KEY_FILE, "-o", package.string(),
                                        "--serial", "4800", "0x2000:" + image.string()});
    EXPECT_EQ(built.status, 0) << built.err;
    return package;
}

ChildResult conform(const std::string& port, const std::filesystem::path& package, const std::string& speeds) {
    std::vector<std::string> argv{TARVIK_CONFORM, "--port", port, "--key", TARVIK_TEST_KEY_FILE,
                                  "--package", package.string(), "--json"};
    if (!speeds.empty()) argv.insert(argv.end(), {"--speeds", speeds});
    return runChild(argv);
}

// The required cases that failed, read from the kit's JSON; the summary must agree with them.
std::set<std::string> requiredFailures(const ChildResult& run) {
    std::set<std::string> failed;
    const auto objects = jsonLines(run.out);
    EXPECT_TRUE(objects && !objects->empty()) << run.out << run.err;
    if (!objects || objects->empty()) return {"(no output)"};
    for (std::size_t i = 0; i + 1 < objects->size(); ++i) {
        const QJsonObject& o = (*objects)[i];
        if (o["result"].toString() == "FAIL" && o["required"].toBool()) failed.insert(o["case"].toString().toStdString());
    }
    EXPECT_EQ(static_cast<std::size_t>(objects->back()["required_failed"].toInt()), failed.size()) << run.out;
    return failed;
}

ChildResult flashOver(const TempDir& dir, const std::string& port, const std::filesystem::path& package,
                      const std::string& speed = "460800") {
    return runFlash(dir, {package.string(), "--port", port, "--speed", speed, "--json"}, {{"TARVIK_PLATFORM", ""}});
}

TEST(DevicePort, TheKitPassesTheReferenceLoaderAtEverySpeed) {
    TempDir dir;
    const auto package = serialPackage(dir, 3000);
    DevicePort device(TARVIK_DEVICE_SERIAL, dir / "flash.bin");
    ASSERT_FALSE(device.path().empty());
    const ChildResult run = conform(device.path(), package, "");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(requiredFailures(run), std::set<std::string>{});
    EXPECT_NE(run.out.find("\"case\":\"serial-speed-1000000\",\"result\":\"PASS\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"case\":\"upgrade\",\"result\":\"PASS\""), std::string::npos) << run.out;
}

TEST(DevicePort, TarvikFlashUpgradesTheReferenceLoader) {
    TempDir dir;
    const std::size_t size = 5000;
    const auto package = serialPackage(dir, size);
    DevicePort device(TARVIK_DEVICE_SERIAL, dir / "flash.bin");
    EXPECT_EQ(device.line(), "boot loader");
    const ChildResult run = flashOver(dir, device.path(), package);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(device.line(), "application");
    device.stop();
    EXPECT_EQ(readFile(dir / "flash.bin").substr(kAppStart, size), firmware(size, 3));

    // Next power-up: the marked image runs; EnterBoot brings the loader back for a second upgrade.
    DevicePort again(TARVIK_DEVICE_SERIAL, dir / "flash.bin");
    EXPECT_EQ(again.line(), "application");
    const ChildResult second = flashOver(dir, again.path(), package);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(again.line(), "boot loader");
    EXPECT_EQ(again.line(), "application");
}

// Each mutant has one fault switched on; the kit fails the case named for it and no other
// required case. One fast speed keeps the table cheap; the refused rate is that speed.
struct Mutant {
    int number;
    const char* failingCase;
};

class DeviceMutants : public ::testing::TestWithParam<Mutant> {};

TEST_P(DeviceMutants, FailExactlyTheirNamedCase) {
    TempDir dir;
    const auto package = serialPackage(dir, 600);
    DevicePort device(std::string(TARVIK_DEVICE_SERIAL) + "-mutant" + std::to_string(GetParam().number), dir / "flash.bin");
    ASSERT_FALSE(device.path().empty());
    const ChildResult run = conform(device.path(), package, "750000");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(requiredFailures(run), std::set<std::string>{GetParam().failingCase}) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceMutants,
                         ::testing::Values(Mutant{1, "data-before-handshake"}, Mutant{2, "handshake-edges"},
                                           Mutant{3, "serial-running-sum"}, Mutant{4, "serial-bad-checksum"},
                                           Mutant{5, "serial-resent-block"}, Mutant{6, "serial-block-one-over"},
                                           Mutant{7, "silence-timeout"}, Mutant{8, "serial-speed-750000"}),
                         [](const ::testing::TestParamInfo<Mutant>& param) {
                             std::string name = param.param.failingCase;
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

// A power cut after flash operation k of an upgrade over an older marked image: the device comes
// back in its boot loader unless k was the last operation (the mark), and the next upgrade passes.
TEST(DevicePort, PowerCutAfterEveryFlashOperation) {
    TempDir dir;
    const std::size_t size = 1500;  // two pages, one block
    const auto package = serialPackage(dir, size);
    const auto flash = dir / "flash.bin";
    {
        writeFile(dir / "old.bin", firmware(size, 9));
        const ChildResult built = runChild({TARVIK_PACK, "build", "--key", TARVIK_TEST_KEY_FILE, "-o",
                                            (dir / "old.gini").string(), "--serial", "4800",
                                            "0x2000:" + (dir / "old.bin").string()});
        ASSERT_EQ(built.status, 0) << built.err;
        DevicePort device(TARVIK_DEVICE_SERIAL, flash);
        ASSERT_EQ(flashOver(dir, device.path(), dir / "old.gini").status, 0);
    }
    const std::string older = readFile(flash);
    std::vector<bool> startsApplication;
    for (int k = 1; k < 20; ++k) {
        SCOPED_TRACE("cut after operation " + std::to_string(k));
        writeFile(flash, older);
        bool cut = false;
        {
            DevicePort device(TARVIK_DEVICE_SERIAL, flash, {"--cut-after", std::to_string(k)});
            const ChildResult run = flashOver(dir, device.path(), package);
            if (run.status != 0) {
                // Only the power cut may stop this upgrade.
                ASSERT_EQ(device.waitForExit(), 4) << run.out << run.err;
                cut = true;
            }
        }
        if (!cut) break;  // the upgrade needed fewer operations than k
        DevicePort after(TARVIK_DEVICE_SERIAL, flash);
        startsApplication.push_back(after.line() == "application");
        const ChildResult next = flashOver(dir, after.path(), package);
        EXPECT_EQ(next.status, 0) << next.err;
        after.stop();
        EXPECT_EQ(readFile(flash).substr(kAppStart, size), firmware(size, 3));
    }
    // Erase the mark, erase two pages, write the block, write the mark.
    ASSERT_EQ(startsApplication.size(), 5U);
    for (std::size_t i = 0; i < startsApplication.size(); ++i) {
        EXPECT_EQ(startsApplication[i], i + 1 == startsApplication.size()) << "after operation " << i + 1;
    }
}

// The Cortex-M3 port on QEMU's mps2-an385, its UART on a pty: tarvik-flash upgrades it, and the
// flash it hands to the host at completion holds the image. QEMU's UART takes bytes one main-loop
// turn at a time, slower than a real line and slower still on a busy machine, while the host sizes
// its answer timeouts by the line speed (which QEMU's pty ignores): a small image at 1200 bit/s
// leaves the emulated board several times the time it needs.
TEST(DevicePort, TarvikFlashUpgradesTheCortexM3) {
    TempDir dir;
    const std::size_t size = 256;
    const auto package = serialPackage(dir, size);
    DevicePort machine({"qemu-system-arm", "-M", "mps2-an385", "-nographic", "-monitor", "none", "-serial", "pty",
                        "-semihosting-config", "enable=on,target=native", "-kernel", TARVIK_LOADER_MPS2},
                       dir.path());
    ASSERT_EQ(machine.path().rfind("/dev/pts/", 0), 0U) << "QEMU named no pty: " << machine.path();
    const ChildResult run = flashOver(dir, machine.path(), package, "1200");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The application's first act is the dump, then the machine ends.
    EXPECT_EQ(machine.waitForExit(), 0);
    const std::string flash = readFile(dir / "flash.bin");
    ASSERT_EQ(flash.size(), 0x12000U);
    EXPECT_EQ(flash.substr(kAppStart, size), firmware(size, 3));
    EXPECT_EQ(flash.substr(0x1000, 4), "TVK!") << "the valid mark";
    EXPECT_EQ(flash.substr(kAppStart + size, 0x400 - size), std::string(0x400 - size, '\xFF'));
}

}  // namespace
}  // namespace tarvik::testing
