#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "links/hid_link.h"
#include "platform/device_identity.h"
#include "platform/device_monitor.h"
#include "protocol/hid_run.h"
#include "protocol/run_event.h"

namespace tarvik {

class HidBackend;
class OneShotTimer;

// An ordered list of HID collection paths, in enumeration order.
using HidPathList = std::vector<std::string>;

// The number that follows `marker` in `path` ("mi": 3 characters after its start, "col" likewise),
// read like the standard string-to-integer conversion from at most 2 characters. Empty when the
// marker is absent or no number follows it.
std::optional<int> MarkerNumber(const std::string& path, const std::string& marker);

// The HID device object: one link (an open collection with its read and write-completion threads)
// and the HID upgrade run that the link feeds.
class WinHidDevice : private HidRunLink {
public:
    // The process's device object, on the current platform, created on first use.
    static WinHidDevice& Instance();
    // One more device object on the current platform, for upgrading several devices at once.
    static std::unique_ptr<WinHidDevice> Create();

    // A device object on a given backend and timer (tests, the command-line tool's simulator).
    WinHidDevice(HidBackend& backend, std::unique_ptr<OneShotTimer> timer, ChallengeSource challenges);
    virtual ~WinHidDevice();
    WinHidDevice(const WinHidDevice&) = delete;
    WinHidDevice& operator=(const WinHidDevice&) = delete;

    // Discovery on the current platform; each call enumerates afresh.
    static bool ListHidPaths(HidPathList& out);
    static bool FindByIds(HidPathList& out, std::uint16_t vendorId, std::uint16_t productId);
    static bool FindByInterface(HidPathList& out, std::uint16_t vendorId, std::uint16_t productId,
                                std::uint16_t interfaceNumber);
    static bool FindByCollection(HidPathList& out, std::uint16_t vendorId, std::uint16_t productId,
                                 std::uint16_t interfaceNumber, std::uint16_t collectionNumber);
    static bool PathHasIds(const std::string& path, std::uint16_t vendorId, std::uint16_t productId);
    static bool PathHasInterface(const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
                                 std::uint16_t interfaceNumber);
    static bool PathHasCollection(const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
                                  std::uint16_t interfaceNumber, std::uint16_t collectionNumber);
    // Where the device of a path sits on the current platform.
    static DeviceIdentity Identify(const std::string& path);
    // Starts a monitor of HID arrivals and removals (and serial port changes) on the current
    // platform; empty when the system refused.
    static std::unique_ptr<DeviceMonitor> RegisterHidNotification(DeviceMonitor::Callback callback);

    // The link.
    bool Open(const std::string& path);
    void Close() override;
    bool isOpen() const;
    // Why the last Open failed (permission denied is shown to the user differently).
    HidOpenError lastOpenError() const;
    // Where the device of the open node sits, read through the node: what a path named when it was
    // found may be another device's node by the time it is opened.
    DeviceIdentity OpenedIdentity() const;
    bool WriteReport(std::span<const std::uint8_t> bytes) override;
    void SetOutputReport(std::span<const std::uint8_t> bytes);
    std::uint16_t OutputPayloadLength() const override;

    // The run.
    void SetEventCallback(RunEvent callback);
    void SetHandshakeKey(HandshakeKey key);
    void PrepareUpgrade(std::vector<std::uint8_t> image, std::uint32_t dataTotal);
    bool StartUpgrade(std::uint8_t singleRun);
    void StopUpgrade();
    HidRunState runState() const;

private:
    // Hands what the link's threads receive to the run.
    class RunFeed final : public HidLinkSink {
    public:
        explicit RunFeed(HidRun& run) : run_(run) {}
        void OnInputReport(std::span<const std::uint8_t> report) override { run_.OnInputReport(report); }
        void OnWriteComplete() override { run_.OnWriteComplete(); }
        void OnDeviceGone() override { run_.OnDeviceGone(); }

    private:
        HidRun& run_;
    };

    std::unique_ptr<OneShotTimer> timer_;
    RunFeed feed_;
    HidLink link_;
    HidRun run_;
};

}  // namespace tarvik
