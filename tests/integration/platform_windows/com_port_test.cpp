// The COM port backend on the real serial calls under wine: COM9 of the prefix is a pty whose
// master side plays a simulated device in its boot loader (tarvik-pty-device-host, which runs
// this program). Only the standard rates reach a pty through wine unchanged.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/com_backend.h"
#include "platform/windows/win32_api.h"
#include "protocol/frames.h"

namespace tarvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A device in the ports class with a friendly name, registered for one test and removed after:
// wine lists no ports of its own.
class RegisteredPort {
public:
    explicit RegisteredPort(const std::wstring& friendlyName) {
        set_ = ::SetupDiCreateDeviceInfoList(&win32::kPortsClassGuid, nullptr);
        device_.cbSize = sizeof device_;
        ok_ = set_ != INVALID_HANDLE_VALUE &&
              ::SetupDiCreateDeviceInfoW(set_, L"Ports", &win32::kPortsClassGuid, nullptr, nullptr, DICD_GENERATE_ID,
                                         &device_) &&
              ::SetupDiSetDeviceRegistryPropertyW(set_, &device_, SPDRP_FRIENDLYNAME,
                                                  reinterpret_cast<const BYTE*>(friendlyName.c_str()),
                                                  static_cast<DWORD>((friendlyName.size() + 1) * sizeof(wchar_t))) &&
              ::SetupDiRegisterDeviceInfo(set_, &device_, 0, nullptr, nullptr, nullptr);
    }
    ~RegisteredPort() {
        if (set_ != INVALID_HANDLE_VALUE) {
            ::SetupDiRemoveDevice(set_, &device_);
            ::SetupDiDestroyDeviceInfoList(set_);
        }
    }
    RegisteredPort(const RegisteredPort&) = delete;
    RegisteredPort& operator=(const RegisteredPort&) = delete;

    bool ok() const { return ok_; }

private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_{};
    bool ok_ = false;
};

// Shuts the connection down should the device not answer: a failed test, not a hung one.
class Watchdog {
public:
    explicit Watchdog(SerialConnection& connection)
        : thread_([this, &connection] {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, 30s, [this] { return done_; })) {
                  connection.Shutdown();
              }
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

Bytes readExactly(SerialConnection& connection, std::size_t count) {
    Bytes out;
    Bytes buffer(2048);
    while (out.size() < count) {
        const int n = connection.Read(buffer);
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// Sends a frame the way the link does (StartWrite, then Write for the rest and the completion).
void send(SerialConnection& connection, const Bytes& frame) {
    const int started = connection.StartWrite(frame);
    ASSERT_GE(started, 0);
    const int rest = connection.Write(std::span(frame).subspan(static_cast<std::size_t>(started)));
    ASSERT_EQ(static_cast<std::size_t>(started) + static_cast<std::size_t>(rest), frame.size());
}

// A handshake at the current speed: the device answers with a frame of the handshake's code.
void expectHandshakeAnswer(SerialConnection& connection) {
    send(connection, serialHandshakeFrame(0x1234));
    const Bytes answer = readExactly(connection, kSerialFrameOverhead + 2);
    ASSERT_EQ(answer.size(), kSerialFrameOverhead + 2);
    EXPECT_EQ(answer[0], kDeviceSync);
    EXPECT_EQ(answer[2], command::Handshake);
}

void switchSpeed(SerialConnection& connection, std::uint32_t rate) {
    std::uint8_t index = 0;
    while (baudRates[index] != rate) {
        ++index;
    }
    send(connection, serialSetSpeedFrame(index));
    const Bytes answer = readExactly(connection, kSerialFrameOverhead + 1);
    ASSERT_EQ(answer.size(), kSerialFrameOverhead + 1);
    EXPECT_EQ(answer[5], 1) << "speed accepted";
    // The device switched after its answer; the port follows.
    ASSERT_TRUE(connection.SetBaudRate(rate));
}

TEST(WindowsComPort, ListsARegisteredPortWhoseDeviceOpens) {
    const RegisteredPort present(L"Virtual Port (COM9)");
    const RegisteredPort absent(L"Virtual Port (COM8)");
    ASSERT_TRUE(present.ok() && absent.ok());
    ComBackend backend(win32::systemApi());
    bool listed = false;
    for (const SerialPortInfo& port : backend.ListPorts()) {
        EXPECT_NE(port.portName, "COM8") << "a port without a device is left out";
        listed = listed || (port.friendlyName == "Virtual Port (COM9)" && port.portName == "COM9");
    }
    EXPECT_TRUE(listed);
}

TEST(WindowsComPort, TalksToTheDeviceAtEveryStepOfTheSpeedsOverTheRealCalls) {
    ComBackend backend(win32::systemApi());
    SerialOpenResult opened = backend.Open("COM9", kBootLoaderBaudRate);
    ASSERT_NE(opened.connection, nullptr) << static_cast<int>(opened.error);
    SerialConnection& connection = *opened.connection;
    const Watchdog watchdog(connection);

    EXPECT_FALSE(connection.TakeErrorFlags());
    send(connection, Bytes{kWakeByte});
    EXPECT_EQ(readExactly(connection, 1), Bytes{kWakeReply});
    expectHandshakeAnswer(connection);
    for (const std::uint32_t rate : {115200u, 1000000u, 9600u}) {
        SCOPED_TRACE(rate);
        switchSpeed(connection, rate);
        expectHandshakeAnswer(connection);
    }
    connection.Shutdown();
    Bytes buffer(16);
    EXPECT_EQ(connection.Read(buffer), -1);
}

}  // namespace
}  // namespace tarvik
