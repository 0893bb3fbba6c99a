/*
 * Serves the simulated world's serial ports over the shared WorldCore, each port entry holding one
 * SerialDeviceModel and at most one open SerialConnState. Write waits out the bytes' wire time on
 * a paced line, then hands them to the device model under the core's mutex. Read drains the
 * state's inbox of timed chunks, handing out bytes only once a chunk's arrival time has passed.
 * Shutdown or the port's removal wakes a blocked Read or Write through the state's condition
 * variable and makes it fail.
 */
#include "sim/sim_serial_backend.h"

#include <algorithm>
#include <utility>

#include "sim/world_core.h"

namespace tarvik::sim {
namespace {

class SimSerialConnection final : public SerialConnection {
public:
    SimSerialConnection(std::shared_ptr<WorldCore> coreIn, SerialPortEntry& portIn,
                        std::shared_ptr<SerialConnState> stateIn)
        : core(std::move(coreIn)), port(portIn), state(std::move(stateIn)) {}

    ~SimSerialConnection() override { Shutdown(); }

    int Read(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(core->m);
        // Each wake goes round the loop again, so shutdown and unplug are rechecked and a spurious
        // wake or a newly queued chunk is handled.
        while (true) {
            if (state->shut || state->gone) {
                return -1;
            }
            if (state->inbox.empty()) {
                state->wake.wait(lock);
                continue;
            }
            const auto arrives = state->inbox.front().arrives;
            if (Clock::now() < arrives) {
                state->wake.wait_until(lock, arrives);
                continue;
            }
            break;
        }
        std::size_t count = 0;
        const auto now = Clock::now();
        // Copies from consecutive arrived chunks until the buffer is full, keeping a partly read
        // chunk's offset in taken: chunks of 3 and 4 bytes read into a 5-byte buffer give 3 plus 2
        // bytes, return 5, and leave the second chunk with taken 2.
        while (count < buffer.size() && !state->inbox.empty() && state->inbox.front().arrives <= now) {
            Chunk& chunk = state->inbox.front();
            const std::size_t take = std::min(buffer.size() - count, chunk.bytes.size() - chunk.taken);
            std::copy_n(chunk.bytes.begin() + static_cast<std::ptrdiff_t>(chunk.taken), take, buffer.begin() + static_cast<std::ptrdiff_t>(count));
            chunk.taken += take;
            count += take;
            if (chunk.taken == chunk.bytes.size()) {
                state->inbox.pop_front();
            }
        }
        return static_cast<int>(count);
    }

    int Write(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(core->m);
        if (state->shut || state->gone) {
            return -1;
        }
        // The rate is read before the wait, which releases the mutex, so the bytes reach the
        // device at the rate in force when Write began even if SetBaudRate runs meanwhile.
        const std::uint32_t rate = state->rate;
        if (port.line.paced) {
            // The write completes when its last byte has left; a shutdown or unplug cuts it short.
            const auto done = Clock::now() + wireTime(bytes.size(), rate);
            if (state->wake.wait_until(lock, done, [&] { return state->shut || state->gone; })) {
                return -1;
            }
        }
        // The model may answer through its transmit callback during this call, still under the
        // core's mutex.
        port.device.Receive(bytes, rate);
        // An unplug fault takes effect inside Receive, so the port is removed here; the write
        // itself still reports every byte as written.
        if (port.device.mode() == SerialDeviceMode::Unplugged) {
            core->removePort(port);
        }
        return static_cast<int>(bytes.size());
    }

    bool SetBaudRate(std::uint32_t rate) override {
        std::lock_guard lock(core->m);
        // A zero rate is refused, as Open refuses it.
        if (rate == 0 || state->shut || state->gone) {
            return false;
        }
        state->rate = rate;
        return true;
    }

    bool TakeErrorFlags() override {
        std::lock_guard lock(core->m);
        // Returns the flag and clears it, so each error is reported once.
        return std::exchange(state->errorFlags, false);
    }

    // Write returns only once its bytes have left, so no output is ever left to abandon.
    void PurgeOutput() override {}

    void Shutdown() override {
        std::lock_guard lock(core->m);
        state->shut = true;
        state->wake.notify_all();
        // Like closing the device file: the port is free for the next exclusive open at once.
        if (port.connection == state) {
            port.connection.reset();
        }
    }

private:
    std::shared_ptr<WorldCore> core;
    SerialPortEntry& port;  // entries live as long as the core
    std::shared_ptr<SerialConnState> state;
};

class SimSerialBackend final : public SerialBackend {
public:
    explicit SimSerialBackend(std::shared_ptr<WorldCore> coreIn) : core(std::move(coreIn)) {}

    std::vector<SerialPortInfo> ListPorts() override {
        std::lock_guard lock(core->m);
        std::vector<SerialPortInfo> out;
        for (const auto& [number, port] : core->ports) {
            // An open port fails the exclusive probe, as a real one would; one this user may not
            // open is still listed.
            if (port->present && !port->connection && port->access != SimAccess::HeldElsewhere) {
                out.push_back({"Simulated Port (" + port->name + ")", port->name});
            }
        }
        return out;
    }

    SerialOpenResult Open(const std::string& portName, std::uint32_t baudRate) override {
        std::lock_guard lock(core->m);
        SerialPortEntry* port = core->findPort(portName);
        if (port == nullptr || !port->present) {
            return {nullptr, SerialOpenError::NotFound};
        }
        if (port->access == SimAccess::PermissionDenied) {
            return {nullptr, SerialOpenError::PermissionDenied};
        }
        // The checks run in order, so a port held elsewhere reports Busy even when the requested
        // rate is zero, and a refused user gets PermissionDenied before Busy.
        if (port->connection || port->access == SimAccess::HeldElsewhere) {
            return {nullptr, SerialOpenError::Busy};
        }
        if (baudRate == 0) {
            return {nullptr, SerialOpenError::Other};
        }
        auto state = std::make_shared<SerialConnState>();
        state->rate = baudRate;
        port->connection = state;
        return {std::make_unique<SimSerialConnection>(core, *port, std::move(state)), SerialOpenError::None};
    }

    DeviceIdentity Identify(const std::string& portName) override {
        std::lock_guard lock(core->m);
        return core->identifySerial(portName);
    }

private:
    std::shared_ptr<WorldCore> core;
};

}  // namespace

std::unique_ptr<SerialBackend> makeSimSerialBackend(std::shared_ptr<WorldCore> core) {
    return std::make_unique<SimSerialBackend>(std::move(core));
}

}  // namespace tarvik::sim
