#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/serial_device_model.h"

namespace tarvik::testing {

// A pseudo-terminal: the code under test opens the slave by its name as it would a serial port,
// and the test plays the device on the master.
class Pty {
public:
    enum class Slave {
        LeftClosed,
        // The test holds the slave open too (without locking it), so the master never sees the
        // line hang up between the link's opens, as a device on a cable would not.
        HeldOpen,
    };

    explicit Pty(Slave slave = Slave::LeftClosed);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && !slave_.empty() && (!holdSlave_ || holder_ >= 0); }
    int master() const { return master_; }
    const std::string& slave() const { return slave_; }
    // The line speed the slave is set to, as the master reads it.
    std::optional<std::uint32_t> rate() const;

private:
    int master_ = -1;
    std::string slave_;
    bool holdSlave_ = false;
    int holder_ = -1;
};

// A simulated serial device on the master side of a pty, on a thread of its own. The slave may
// be closed and opened again while it runs (a program that opens the port once per upgrade).
class MasterSideDevice {
public:
    // The line speed of each run of the next `count` bytes read from the master, in order.
    using LineRates = std::function<std::vector<std::pair<std::size_t, std::uint32_t>>(std::size_t count)>;

    // Without `rates`, the device hears what it reads at the speed the slave is set to when it
    // reads it: right as long as the link changes speed only after an answer that follows the
    // bytes before it, so that those have been read by then.
    MasterSideDevice(const Pty& pty, sim::SerialDeviceConfig config, LineRates rates = {});
    ~MasterSideDevice();
    MasterSideDevice(const MasterSideDevice&) = delete;
    MasterSideDevice& operator=(const MasterSideDevice&) = delete;

    void Stop();
    // Once stopped.
    const sim::SerialDeviceModel& model() const { return model_; }
    // Each line speed the device heard bytes at, once per change.
    std::vector<std::uint32_t> ratesHeard() const;
    // Once stopped: for every answer the program on the slave side went on from, the time from
    // the answer's last byte written to the master until the master could read the next bytes
    // (both ways through the pty, and the program's reaction).
    const std::vector<std::chrono::steady_clock::duration>& reactions() const { return reactions_; }

private:
    void Run();

    const Pty& pty_;
    LineRates rates_;
    sim::SerialDeviceModel model_;
    int stop_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> heard_;
    // The device's thread's alone until it is stopped.
    std::optional<std::chrono::steady_clock::time_point> answered_;
    std::vector<std::chrono::steady_clock::duration> reactions_;
    std::thread thread_;
};

}  // namespace tarvik::testing
