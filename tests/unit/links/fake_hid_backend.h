#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "event_log.h"
#include "platform/hid_backend.h"

namespace tarvik::testing_links {

// One collection's device end: scripted input reports, recorded output reports, and knobs that
// hold or fail writes. Shared by every connection opened to it.
class FakeHidDevice {
public:
    // Queued for the next Read; an empty report makes a Read that moved nothing.
    void PushInput(std::vector<std::uint8_t> report) {
        {
            const std::lock_guard lock(mutex);
            input.push_back(std::move(report));
        }
        changed.notify_all();
    }
    void Unplug() {
        {
            const std::lock_guard lock(mutex);
            gone = true;
        }
        changed.notify_all();
    }
    void HoldWrites(bool hold) {
        {
            const std::lock_guard lock(mutex);
            holdWrites = hold;
        }
        changed.notify_all();
    }
    void FailWrites(bool fail) {
        const std::lock_guard lock(mutex);
        failWrites = fail;
    }

    // Waits until `done` holds (called with the lock held); false after the deadline.
    bool WaitUntil(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangDeadline, done);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> input;
    bool gone = false;
    bool holdWrites = false;
    bool failWrites = false;
    // What reached the device, with the number of the connection that sent it.
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<int> writeConnections;
    std::vector<std::vector<std::uint8_t>> controlWrites;
    int writesInFlight = 0;
    int readsTaken = 0;
    int connectionsOpened = 0;
    int liveConnections = 0;
    std::optional<bool> lastOpenForRead;
    std::optional<bool> lastOpenForWrite;
};

class FakeHidConnection final : public HidConnection {
public:
    FakeHidConnection(std::shared_ptr<FakeHidDevice> device, int number)
        : device_(std::move(device)), number_(number) {}
    ~FakeHidConnection() override {
        {
            const std::lock_guard lock(device_->mutex);
            --device_->liveConnections;
        }
        device_->changed.notify_all();
    }

    int Read(std::span<std::uint8_t> report) override {
        std::unique_lock lock(device_->mutex);
        device_->changed.wait(lock, [&] { return shutdown_ || device_->gone || !device_->input.empty(); });
        if (shutdown_ || device_->gone) {
            return -1;
        }
        const std::vector<std::uint8_t> next = std::move(device_->input.front());
        device_->input.pop_front();
        ++device_->readsTaken;
        device_->changed.notify_all();
        const std::size_t n = std::min(next.size(), report.size());
        std::copy_n(next.begin(), n, report.begin());
        return static_cast<int>(n);
    }

    bool Write(std::span<const std::uint8_t> report) override {
        std::unique_lock lock(device_->mutex);
        device_->writes.emplace_back(report.begin(), report.end());
        device_->writeConnections.push_back(number_);
        ++device_->writesInFlight;
        device_->changed.notify_all();
        device_->changed.wait(lock, [&] { return shutdown_ || !device_->holdWrites; });
        --device_->writesInFlight;
        device_->changed.notify_all();
        return !device_->failWrites && !shutdown_;
    }

    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        const std::lock_guard lock(device_->mutex);
        device_->controlWrites.emplace_back(report.begin(), report.end());
        return true;
    }

    DeviceIdentity Identify() const override { return {}; }

    void Shutdown() override {
        {
            const std::lock_guard lock(device_->mutex);
            shutdown_ = true;
        }
        device_->changed.notify_all();
    }

private:
    std::shared_ptr<FakeHidDevice> device_;
    int number_;
    bool shutdown_ = false;  // guarded by the device's mutex
};

// Collections by path; Query and Open compare paths exactly, as the real backends do.
class FakeHidBackend final : public HidBackend {
public:
    struct Entry {
        HidInterfaceInfo info;
        bool openable = true;  // the no-access open succeeds
        HidOpenError openError = HidOpenError::None;
        std::shared_ptr<FakeHidDevice> device = std::make_shared<FakeHidDevice>();
    };

    std::shared_ptr<FakeHidDevice> Add(const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
                                       std::uint16_t input = 65, std::uint16_t output = 65,
                                       std::uint16_t feature = 0) {
        Entry entry;
        entry.info = HidInterfaceInfo{path, vendorId, productId, input, output, feature};
        entries.push_back(entry);
        return entry.device;
    }

    Entry* Find(const std::string& path) {
        for (Entry& entry : entries) {
            if (entry.info.path == path) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> out;
        for (const Entry& entry : entries) {
            out.push_back(entry.info);
        }
        return out;
    }

    std::optional<HidInterfaceInfo> Query(const std::string& path) override {
        ++queries;
        const Entry* entry = Find(path);
        if (entry == nullptr || !entry->openable) {
            return std::nullopt;
        }
        return entry->info;
    }

    HidOpenResult Open(const std::string& path, bool forRead, bool forWrite) override {
        Entry* entry = Find(path);
        if (entry == nullptr) {
            return {nullptr, HidOpenError::NotFound};
        }
        if (entry->openError != HidOpenError::None) {
            return {nullptr, entry->openError};
        }
        int live = 0;
        for (const Entry& other : entries) {
            const std::lock_guard lock(other.device->mutex);
            live += other.device->liveConnections;
        }
        liveConnectionsAtOpen.push_back(live);
        FakeHidDevice& device = *entry->device;
        const std::lock_guard lock(device.mutex);
        ++device.liveConnections;
        device.lastOpenForRead = forRead;
        device.lastOpenForWrite = forWrite;
        return {std::make_unique<FakeHidConnection>(entry->device, ++device.connectionsOpened), HidOpenError::None};
    }

    std::vector<Entry> entries;
    // Touched by the test's thread only.
    int queries = 0;
    // Connections of any collection still alive when each Open came.
    std::vector<int> liveConnectionsAtOpen;
};

}  // namespace tarvik::testing_links
