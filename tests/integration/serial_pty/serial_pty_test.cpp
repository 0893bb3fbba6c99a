// The serial link and the serial run over a real pseudo-terminal: the link opens the pty's slave
// with the real termios2 code, and the test plays the device on the master side.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/one_shot_timer.h"
#include "images.h"
#include "links/serial_link.h"
#include "links/usart_device.h"
#include "platform/linux/tty_backend.h"
#include "pty.h"
#include "sim/flash_memory.h"
#include "sim/serial_device_model.h"

namespace tarvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Only a hang reaches it.
constexpr auto kDeadline = 20s;

using testing::MasterSideDevice;
using testing::Pty;

// What the device side writes to the master, whole.
bool sendFromDevice(const Pty& pty, const Bytes& bytes) {
    return ::write(pty.master(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Whatever arrives at the master until `count` bytes are in, or the deadline.
Bytes receiveAtDevice(const Pty& pty, std::size_t count) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd fd{pty.master(), POLLIN, 0};
        if (::poll(&fd, 1, 100) == 1 && (fd.revents & POLLIN) != 0) {
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(pty.master(), buffer, std::min(sizeof buffer, count - out.size()));
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
            }
        }
    }
    return out;
}

bool nothingWaitingAtDevice(const Pty& pty) {
    pollfd fd{pty.master(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
}

// Sets TARVIK_EXTRA_PORTS for one test.
class ExtraPorts {
public:
    explicit ExtraPorts(const std::string& value) { ::setenv("TARVIK_EXTRA_PORTS", value.c_str(), 1); }
    ~ExtraPorts() { ::unsetenv("TARVIK_EXTRA_PORTS"); }
};

class RecordingSink final : public SerialLinkSink {
public:
    void OnReceived(std::span<const std::uint8_t> bytes) override {
        if (closeOnReceive.exchange(false) && link != nullptr) {
            link->Close();
        }
        {
            const std::lock_guard lock(mutex_);
            received_.insert(received_.end(), bytes.begin(), bytes.end());
        }
        changed_.notify_all();
    }
    void OnWriteComplete(std::size_t count) override {
        {
            const std::lock_guard lock(mutex_);
            completions_.push_back(count);
        }
        changed_.notify_all();
    }
    bool WaitForReceived(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return received_.size() >= count; });
    }
    bool WaitForCompletions(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return completions_.size() >= count; });
    }
    Bytes received() const {
        const std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::size_t> completions() const {
        const std::lock_guard lock(mutex_);
        return completions_;
    }

    SerialLink* link = nullptr;
    std::atomic<bool> closeOnReceive{false};

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Bytes received_;
    std::vector<std::size_t> completions_;
};

bool listed(const std::vector<SerialPortInfo>& ports, const std::string& portName) {
    return std::any_of(ports.begin(), ports.end(),
                       [&](const SerialPortInfo& port) { return port.portName == portName; });
}

Bytes allByteValues() {
    Bytes bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

// The real link on the slave side of a pty the test allows as a port, its sink recording.
class SerialPtyLink : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }

    Pty pty;
    const ExtraPorts extra{pty.slave()};
    TtyBackend backend;
    RecordingSink sink;
    SerialLink link{backend, sink};
};

TEST(SerialPty, VirtualPortsAreListedWhileNobodyHoldsThem) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const ExtraPorts extra(pty.slave() + ":/dev/null:relative/port");
    TtyBackend backend;

    const auto ports = backend.ListPorts();
    const auto entry =
        std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.portName == pty.slave(); });
    ASSERT_NE(entry, ports.end());
    EXPECT_EQ(entry->friendlyName, "Virtual Port (" + pty.slave() + ")");
    EXPECT_EQ(PortNameFromText(entry->friendlyName), pty.slave());
    EXPECT_FALSE(listed(ports, "/dev/null"));  // not a terminal
    EXPECT_FALSE(listed(ports, "relative/port"));

    RecordingSink sink;
    SerialLink link(backend, sink);
    ASSERT_TRUE(link.Open(pty.slave(), 115200));
    EXPECT_FALSE(listed(backend.ListPorts(), pty.slave()));
    EXPECT_EQ(backend.Open(pty.slave(), 115200).error, SerialOpenError::Busy);
    link.Close();
    EXPECT_TRUE(listed(backend.ListPorts(), pty.slave()));
    EXPECT_TRUE(backend.Open(pty.slave(), 115200).connection);
}

TEST(SerialPty, OpenRefusesNamesThatNameNoPort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    TtyBackend backend;
    struct Case {
        std::string name;
        SerialOpenError error;
    };
    const Case unlisted[] = {
        {"ttyNoSuchPort0", SerialOpenError::NotFound},
        {"null", SerialOpenError::NotFound},          // /dev/null exists but is no terminal
        {"../dev/null", SerialOpenError::NotFound},   // not a device name
        {pty.slave(), SerialOpenError::NotFound},     // a path only when the environment names it
        {"", SerialOpenError::NotFound},
    };
    for (const Case& c : unlisted) {
        const SerialOpenResult result = backend.Open(c.name, 115200);
        EXPECT_FALSE(result.connection) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
    }
    const ExtraPorts extra(pty.slave() + ":/dev/null");
    EXPECT_EQ(backend.Open("/dev/null", 115200).error, SerialOpenError::NotFound);
    EXPECT_EQ(backend.Open(pty.slave(), 0).error, SerialOpenError::Other);
    EXPECT_TRUE(backend.Open(pty.slave(), 115200).connection);
}

TEST_F(SerialPtyLink, LineSpeedsAndRawBytesAsTheMasterSeesThem) {
    ASSERT_TRUE(link.Open(pty.slave(), 115200));
    EXPECT_EQ(pty.rate(), 115200u);
    for (std::uint32_t rate : {4800u, 750000u, 14400u, 28800u, 1000000u}) {
        link.SetBaudRate(rate);
        EXPECT_EQ(pty.rate(), rate);
    }
    link.SetBaudRate(0);
    EXPECT_EQ(pty.rate(), 1000000u);

    // No byte is translated, swallowed or echoed: CR, LF, the control characters, XON and XOFF.
    ASSERT_TRUE(sendFromDevice(pty, allByteValues()));
    ASSERT_TRUE(sink.WaitForReceived(256));
    EXPECT_EQ(sink.received(), allByteValues());
    ASSERT_TRUE(link.Write(allByteValues()));
    EXPECT_EQ(receiveAtDevice(pty, 256), allByteValues());
    ASSERT_TRUE(sink.WaitForCompletions(1));
    EXPECT_EQ(sink.completions(), std::vector<std::size_t>{256});
    EXPECT_TRUE(nothingWaitingAtDevice(pty));
}

TEST_F(SerialPtyLink, WritesOfUpTo2048BytesGoOutWhole) {
    ASSERT_TRUE(link.Open(pty.slave(), 1000000));

    EXPECT_FALSE(link.Write(Bytes(2049, 0x11)));
    Bytes block(2048);
    std::iota(block.begin(), block.end(), 0);
    ASSERT_TRUE(link.Write(block));
    EXPECT_EQ(receiveAtDevice(pty, 2048), block);
    ASSERT_TRUE(sink.WaitForCompletions(1));
    EXPECT_EQ(sink.completions(), std::vector<std::size_t>{2048});
    EXPECT_TRUE(nothingWaitingAtDevice(pty));
}

TEST_F(SerialPtyLink, CloseFromTheReadThreadGivesThePortUp) {
    sink.link = &link;
    sink.closeOnReceive = true;
    ASSERT_TRUE(link.Open(pty.slave(), 9600));
    ASSERT_TRUE(sendFromDevice(pty, Bytes{1, 2, 3}));
    ASSERT_TRUE(sink.WaitForReceived(3));
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.Write(Bytes{1}));
    EXPECT_TRUE(listed(backend.ListPorts(), pty.slave()));

    ASSERT_TRUE(link.Open(pty.slave(), 9600));
    ASSERT_TRUE(sendFromDevice(pty, Bytes{4}));
    ASSERT_TRUE(sink.WaitForReceived(4));
    EXPECT_EQ(sink.received(), (Bytes{1, 2, 3, 4}));
}

// Notes the line speed the slave is set to, read through the master, for every write the link
// makes, so that the device on the master side hears each byte at the speed it was sent at however
// late its thread reads it.
class RateTaggingBackend final : public SerialBackend {
public:
    struct Tag {
        std::size_t remaining;
        std::uint32_t rate;
    };

    RateTaggingBackend(SerialBackend& inner, const Pty& pty) : inner_(inner), pty_(pty) {}

    std::vector<SerialPortInfo> ListPorts() override { return inner_.ListPorts(); }
    SerialOpenResult Open(const std::string& portName, std::uint32_t baudRate) override {
        SerialOpenResult result = inner_.Open(portName, baudRate);
        if (result.connection) {
            result.connection = std::make_unique<Connection>(std::move(result.connection), *this);
        }
        return result;
    }

    // The speed of the next `count` bytes from the master, in order.
    std::vector<std::pair<std::size_t, std::uint32_t>> Take(std::size_t count) {
        const std::lock_guard lock(mutex_);
        std::vector<std::pair<std::size_t, std::uint32_t>> out;
        while (count > 0 && !tags_.empty()) {
            Tag& tag = tags_.front();
            const std::size_t n = std::min(count, tag.remaining);
            out.emplace_back(n, tag.rate);
            count -= n;
            tag.remaining -= n;
            if (tag.remaining == 0) {
                tags_.pop_front();
            }
        }
        if (count > 0) {
            out.emplace_back(count, 0);  // bytes nobody wrote: heard as noise
        }
        return out;
    }

private:
    class Connection final : public SerialConnection {
    public:
        Connection(std::unique_ptr<SerialConnection> inner, RateTaggingBackend& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        int Read(std::span<std::uint8_t> buffer) override { return inner_->Read(buffer); }
        int Write(std::span<const std::uint8_t> bytes) override {
            {
                const std::lock_guard lock(owner_.mutex_);
                owner_.tags_.push_back({bytes.size(), owner_.pty_.rate().value_or(0)});
            }
            return inner_->Write(bytes);
        }
        bool SetBaudRate(std::uint32_t rate) override { return inner_->SetBaudRate(rate); }
        bool TakeErrorFlags() override { return inner_->TakeErrorFlags(); }
        void PurgeOutput() override { inner_->PurgeOutput(); }
        void Shutdown() override { inner_->Shutdown(); }

    private:
        std::unique_ptr<SerialConnection> inner_;
        RateTaggingBackend& owner_;
    };

    SerialBackend& inner_;
    const Pty& pty_;
    std::mutex mutex_;
    std::deque<Tag> tags_;
};

TEST(SerialPty, AWholeUpgradeRunsThroughTheRealLink) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const ExtraPorts extra(pty.slave());
    TtyBackend tty;
    RateTaggingBackend backend(tty, pty);

    const HandshakeKey key{0x1357, 0x2468};
    constexpr std::uint32_t kAppRate = 9600;
    constexpr int kSelection = 11;  // 750000 bit/s: a rate only termios2 can set
    const Bytes image = sim::testing::makeImage({{0x1000, sim::testing::pattern(4000, 3)},
                                                 {0x8000, sim::testing::pattern(100, 99)}});

    sim::SerialDeviceConfig config;
    config.appBaudRate = kAppRate;
    config.key = key;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint32_t> result;
    std::vector<std::uint32_t> progress;
    {
        UsartDevice device(backend, makeThreadTimer(), [] { return std::uint16_t{0x1234}; });
        device.SetHandshakeKey(key);
        device.SetEventCallback([&](std::uint32_t kind, std::uint32_t value, std::int32_t) {
            {
                const std::lock_guard lock(mutex);
                if (kind == 0) {
                    result = value;
                } else {
                    progress.push_back(value);
                }
            }
            changed.notify_all();
        });

        ASSERT_TRUE(device.Open("Virtual Port (" + pty.slave() + ")", kAppRate));
        EXPECT_EQ(pty.rate(), kAppRate);
        MasterSideDevice master(pty, config, [&](std::size_t count) { return backend.Take(count); });
        device.PrepareUpgrade(image, 4100, kAppRate, kSelection);
        device.StartUpgrade();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return result.has_value(); }));
        }
        EXPECT_EQ(*result, 1u);  // the serial run's success
        EXPECT_EQ(device.runState(), SerialRunState::Idle);
        // The run leaves the port open at the transfer speed.
        EXPECT_TRUE(device.isOpen());
        EXPECT_EQ(pty.rate(), 750000u);
        device.Close();
        master.Stop();

        // The device heard EnterBoot at the application's speed, the wake bytes, the handshake and
        // SetSpeed at 4800, and the blocks and Finish at the chosen speed, in that order.
        EXPECT_EQ(master.ratesHeard(), (std::vector<std::uint32_t>{kAppRate, 4800, 750000}));
        const auto mismatch = sim::flashMismatch(master.model().flash(), image);
        EXPECT_FALSE(mismatch) << *mismatch;
        EXPECT_EQ(master.model().counters().garbledBytes, 0u);
        EXPECT_EQ(master.model().counters().finishes, 1u);
    }
    const std::lock_guard lock(mutex);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100u);
}

// A user outside the group that may open a port still finds it in the list, and the open says
// why it fails. Checked in a child process that gives up root (or, for a user, its own access).
TEST(SerialPty, APortThisUserMayNotOpenIsListedAndItsOpenSaysPermissionDenied) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const ExtraPorts extra(pty.slave());
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(pty.slave().c_str(), 0), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the exit status leaves the child: 0 when everything held.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(10);
        }
        TtyBackend tty;
        const std::vector<SerialPortInfo> ports = tty.ListPorts();
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const SerialPortInfo& port) {
            return port.portName == pty.slave() && port.friendlyName == "Virtual Port (" + pty.slave() + ")";
        });
        if (!listed) {
            ::_exit(11);
        }
        // A legacy UART slot without hardware is still left out, read from sysfs now.
        for (const SerialPortInfo& port : ports) {
            char type[8] = {};
            const int fd = ::open(("/sys/class/tty/" + port.portName + "/type").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t n = ::read(fd, type, sizeof type - 1);
                ::close(fd);
                if (n > 0 && type[0] == '0' && (type[1] == '\n' || type[1] == '\0')) {
                    ::_exit(12);
                }
            }
        }
        ::_exit(tty.Open(pty.slave(), 9600).error == SerialOpenError::PermissionDenied ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not give up root, 11: not listed, 12: an empty UART slot "
                                         "listed, 13: the open did not say permission denied";
}

// Repeat: the next run starts on the port as the last one left it, at the transfer speed. Devices
// whose boot loader starts only on EnterBoot must still hear it at their application's speed.
TEST(SerialPty, RepeatUpgradesTwoDevicesInARowWhoseBootLoadersStartOnlyOnEnterBoot) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const ExtraPorts extra(pty.slave());
    TtyBackend tty;
    RateTaggingBackend backend(tty, pty);

    const HandshakeKey key{0x1357, 0x2468};
    constexpr std::uint32_t kAppRate = 9600;
    constexpr int kSelection = 9;  // 115200 bit/s
    const Bytes image = sim::testing::makeImage({{0x1000, sim::testing::pattern(2000, 5)}});
    sim::SerialDeviceConfig config;
    config.appBaudRate = kAppRate;
    config.key = key;
    ASSERT_FALSE(config.startInBootLoader);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> results;
    UsartDevice device(backend, makeThreadTimer(), [] { return std::uint16_t{0x4321}; });
    device.SetHandshakeKey(key);
    device.SetEventCallback([&](std::uint32_t kind, std::uint32_t value, std::int32_t) {
        if (kind == 0) {
            const std::lock_guard lock(mutex);
            results.push_back(value);
            changed.notify_all();
        }
    });
    auto resultCount = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return results.size() >= count; });
    };

    ASSERT_TRUE(device.Open("Virtual Port (" + pty.slave() + ")", kAppRate));
    device.PrepareUpgrade(image, 2000, kAppRate, kSelection);
    for (std::size_t run = 1; run <= 2; ++run) {
        // The next device on the line, fresh from the factory: its application is running.
        MasterSideDevice master(pty, config, [&](std::size_t count) { return backend.Take(count); });
        device.StartUpgrade();
        ASSERT_TRUE(resultCount(run)) << "run " << run << " never ended";
        master.Stop();
        EXPECT_EQ(results.back(), 1u) << "run " << run;
        EXPECT_EQ(master.ratesHeard(), (std::vector<std::uint32_t>{kAppRate, 4800, 115200})) << "run " << run;
        EXPECT_EQ(master.model().counters().enterBoots, 1u) << "run " << run;
        EXPECT_EQ(master.model().counters().garbledBytes, 0u) << "run " << run;
        const auto mismatch = sim::flashMismatch(master.model().flash(), image);
        EXPECT_FALSE(mismatch) << "run " << run << ": " << *mismatch;
        // The port stays open between the runs, at the transfer speed.
        EXPECT_TRUE(device.isOpen());
        EXPECT_EQ(pty.rate(), 115200u);
    }
    device.Close();
}

}  // namespace
}  // namespace tarvik
