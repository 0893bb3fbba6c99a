/*
 * Serves the simulated world's HID interfaces over the shared WorldCore, always under the core's
 * mutex. Enumerate, Query and Open walk the core's devices, and each open connection is an
 * HidConnState added to its device's connection list. Read blocks on that state's condition
 * variable until a report, a shutdown or the device's departure. Write and SetOutputReport share
 * one path that, on a paced bus, waits for a frame reserved on the device before the core delivers
 * the report. Connections record the device's incarnation, so one from an earlier attachment
 * reports no identity.
 */
#include "sim/sim_hid_backend.h"

#include <algorithm>
#include <utility>

#include "sim/world_core.h"

namespace tarvik::sim {
namespace {

class SimHidConnection final : public HidConnection {
public:
    SimHidConnection(std::shared_ptr<WorldCore> coreIn, std::shared_ptr<HidConnState> stateIn)
        : core(std::move(coreIn)), state(std::move(stateIn)) {}

    // Taking the state out of the device's list undoes the registration made in Open; if the
    // device can no longer be found, there is nothing to remove.
    ~SimHidConnection() override {
        std::lock_guard lock(core->m);
        if (HidDevice* device = core->findDevice(state->device)) {
            std::erase(device->connections, state);
        }
    }

    int Read(std::span<std::uint8_t> report) override {
        std::unique_lock lock(core->m);
        // Reading a node opened for writing only fails at once, as it does on a real handle.
        if (!state->forRead) {
            return -1;
        }
        state->wake.wait(lock, [&] { return state->shut || state->gone || !state->inbox.empty(); });
        // Reports that arrived before the device left are still read, as from a real node's queue.
        if (state->shut || state->inbox.empty()) {
            return -1;
        }
        const auto& next = state->inbox.front();
        // A report longer than the buffer is cut to the buffer's size and the rest is lost, since
        // the whole report is popped; a 64-byte report read into a 32-byte span returns 32.
        const std::size_t count = std::min(next.size(), report.size());
        std::copy_n(next.begin(), count, report.begin());
        state->inbox.pop_front();
        return static_cast<int>(count);
    }

    bool Write(std::span<const std::uint8_t> report) override { return send(report); }
    bool SetOutputReport(std::span<const std::uint8_t> report) override { return send(report); }

    void Shutdown() override {
        std::lock_guard lock(core->m);
        state->shut = true;
        state->wake.notify_all();
    }

    // A connection of an earlier stay on the bus has no device behind it any more.
    DeviceIdentity Identify() const override {
        std::lock_guard lock(core->m);
        const HidDevice* device = core->findDevice(state->device);
        if (device == nullptr || device->incarnation != state->incarnation) {
            return {};
        }
        return WorldCore::identityOf(state->device, *device);
    }

private:
    // On a paced bus the report reaches the device in its frame, and the write completes then, as a
    // transfer to a full-speed device does; a shutdown or unplug before that fails it.
    bool send(std::span<const std::uint8_t> report) {
        std::unique_lock lock(core->m);
        if (state->shut || state->gone || !state->forWrite) {
            return false;
        }
        // A frame length of zero means an unpaced bus, and the report goes straight to the core;
        // World::setHidFrameLength clamps negative lengths to zero.
        if (core->hidFrameLength > Clock::duration::zero()) {
            HidDevice* device = core->findDevice(state->device);
            if (device == nullptr || device->incarnation != state->incarnation) {
                return false;
            }
            // The frame is reserved under the core's mutex, so concurrent writers to one device
            // each get a frame from the core rather than the same instant.
            const Clock::time_point frame = core->reserveFrame(*device, Clock::now());
            // The predicate form returns true only when a shutdown or unplug came before the frame
            // time; reaching the frame returns false and the report is delivered.
            if (state->wake.wait_until(lock, frame, [&] { return state->shut || state->gone; })) {
                return false;
            }
        }
        return core->deliverOutput(state->device, *state, report);
    }

    std::shared_ptr<WorldCore> core;
    std::shared_ptr<HidConnState> state;
};

class SimHidBackend final : public HidBackend {
public:
    explicit SimHidBackend(std::shared_ptr<WorldCore> coreIn) : core(std::move(coreIn)) {}

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::lock_guard lock(core->m);
        std::vector<HidInterfaceInfo> out;
        for (const auto& [id, device] : core->hidDevices) {
            for (auto& info : WorldCore::interfacesOf(*device)) {
                out.push_back(std::move(info));
            }
        }
        return out;
    }

    std::optional<HidInterfaceInfo> Query(const std::string& path) override {
        std::lock_guard lock(core->m);
        for (const auto& [id, device] : core->hidDevices) {
            for (auto& info : WorldCore::interfacesOf(*device)) {
                if (info.path == path) {
                    return std::move(info);
                }
            }
        }
        return std::nullopt;
    }

    HidOpenResult Open(const std::string& path, bool forRead, bool forWrite) override {
        std::lock_guard lock(core->m);
        for (const auto& [id, device] : core->hidDevices) {
            // Paths are matched per collection, so a device with several collections can be opened
            // at several paths, each connection recording its own collection.
            for (const HidCollectionInfo& collection : WorldCore::collectionsOf(*device)) {
                if (WorldCore::pathOf(*device, collection) != path) {
                    continue;
                }
                // Access is checked only once a path has matched, so an unknown path reports
                // NotFound whatever the device's access setting.
                if (device->access == SimAccess::PermissionDenied) {
                    return {nullptr, HidOpenError::PermissionDenied};
                }
                if (device->access == SimAccess::HeldElsewhere) {
                    return {nullptr, HidOpenError::Busy};
                }
                auto state = std::make_shared<HidConnState>();
                state->device = id;
                state->incarnation = device->incarnation;
                state->collection = collection;
                state->forRead = forRead;
                state->forWrite = forWrite;
                // The state is registered before the connection is returned; the connection's
                // destructor removes it again.
                device->connections.push_back(state);
                return {std::make_unique<SimHidConnection>(core, std::move(state)), HidOpenError::None};
            }
        }
        return {nullptr, HidOpenError::NotFound};
    }

    DeviceIdentity Identify(const std::string& path) override {
        std::lock_guard lock(core->m);
        return core->identifyHid(path);
    }

private:
    std::shared_ptr<WorldCore> core;
};

}  // namespace

std::unique_ptr<HidBackend> makeSimHidBackend(std::shared_ptr<WorldCore> core) {
    return std::make_unique<SimHidBackend>(std::move(core));
}

}  // namespace tarvik::sim
