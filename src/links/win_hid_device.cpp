/*
 * Pairs one HID link with one HID upgrade run, and offers static discovery helpers that ask the
 * current platform's HID backend on each call. Reports, write completions and removal from the
 * link's threads reach the run through feed_. The run sends with WriteReport and reads
 * OutputPayloadLength through this object's HidRunLink overrides, and the run can also call Close
 * through them. Members are built in declaration order, so the timer exists before the run that is
 * given it. The destructor stops the link and the timer before the members are destroyed.
 */
#include "links/win_hid_device.h"

#include "base/one_shot_timer.h"
#include "links/current_platform.h"
#include "links/hid_discovery.h"
#include "protocol/frames.h"

namespace tarvik {

WinHidDevice& WinHidDevice::Instance() {
    static WinHidDevice device(currentPlatform().hid(), makeThreadTimer(), makeTimeSeededChallengeSource());
    return device;
}

std::unique_ptr<WinHidDevice> WinHidDevice::Create() {
    return std::make_unique<WinHidDevice>(currentPlatform().hid(), makeThreadTimer(), makeTimeSeededChallengeSource());
}

WinHidDevice::WinHidDevice(HidBackend& backend, std::unique_ptr<OneShotTimer> timer, ChallengeSource challenges)
    : timer_(std::move(timer)), feed_(run_), link_(backend, feed_), run_(*this, *timer_, std::move(challenges)) {}

WinHidDevice::~WinHidDevice() {
    // The run is entered from the link's threads and the timer's: both end before it goes.
    link_.Shutdown();
    timer_.reset();
}

// The platform's HID backend is passed on each call, so the list reflects the devices present now.
bool WinHidDevice::ListHidPaths(HidPathList& out) {
    return hid_discovery::ListHidPaths(currentPlatform().hid(), out);
}

bool WinHidDevice::FindByIds(HidPathList& out, std::uint16_t vendorId, std::uint16_t productId) {
    return hid_discovery::FindByIds(currentPlatform().hid(), out, vendorId, productId);
}

bool WinHidDevice::FindByInterface(HidPathList& out, std::uint16_t vendorId, std::uint16_t productId,
                                   std::uint16_t interfaceNumber) {
    return hid_discovery::FindByInterface(currentPlatform().hid(), out, vendorId, productId, interfaceNumber);
}

bool WinHidDevice::FindByCollection(HidPathList& out, std::uint16_t vendorId, std::uint16_t productId,
                                    std::uint16_t interfaceNumber, std::uint16_t collectionNumber) {
    return hid_discovery::FindByCollection(currentPlatform().hid(), out, vendorId, productId, interfaceNumber,
                                           collectionNumber);
}

bool WinHidDevice::PathHasIds(const std::string& path, std::uint16_t vendorId, std::uint16_t productId) {
    // An empty path is refused before the platform is touched.
    return !path.empty() && hid_discovery::PathHasIds(currentPlatform().hid(), path, vendorId, productId);
}

bool WinHidDevice::PathHasInterface(const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
                                    std::uint16_t interfaceNumber) {
    // As in PathHasIds, an empty path gives false without asking the platform.
    return !path.empty() &&
           hid_discovery::PathHasInterface(currentPlatform().hid(), path, vendorId, productId, interfaceNumber);
}

bool WinHidDevice::PathHasCollection(const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
                                     std::uint16_t interfaceNumber, std::uint16_t collectionNumber) {
    return !path.empty() && hid_discovery::PathHasCollection(currentPlatform().hid(), path, vendorId, productId,
                                                             interfaceNumber, collectionNumber);
}

// Unlike the PathHas checks, an empty path is passed straight to the backend.
DeviceIdentity WinHidDevice::Identify(const std::string& path) { return currentPlatform().hid().Identify(path); }

std::unique_ptr<DeviceMonitor> WinHidDevice::RegisterHidNotification(DeviceMonitor::Callback callback) {
    std::unique_ptr<DeviceMonitor> monitor = currentPlatform().makeDeviceMonitor();
    // A platform with no monitor and a monitor whose Start fails both give nullptr; in the second
    // case the monitor is destroyed on return along with the callback it was given.
    if (!monitor || !monitor->Start(std::move(callback))) {
        return nullptr;
    }
    return monitor;
}

bool WinHidDevice::Open(const std::string& path) {
    return link_.Open(path);
}

void WinHidDevice::Close() {
    link_.Close();
}

// Read from the link's open node rather than from the path that Open was given.
DeviceIdentity WinHidDevice::OpenedIdentity() const { return link_.openedIdentity(); }

bool WinHidDevice::isOpen() const {
    return link_.isOpen();
}

HidOpenError WinHidDevice::lastOpenError() const {
    return link_.lastOpenError();
}

bool WinHidDevice::WriteReport(std::span<const std::uint8_t> bytes) {
    // Also the HidRunLink override through which the run sends its reports.
    return link_.WriteReport(bytes);
}

// Public only and not part of HidRunLink; unlike WriteReport it reports no result.
void WinHidDevice::SetOutputReport(std::span<const std::uint8_t> bytes) {
    link_.SetOutputReport(bytes);
}

std::uint16_t WinHidDevice::OutputPayloadLength() const {
    return link_.OutputPayloadLength();
}

void WinHidDevice::SetEventCallback(RunEvent callback) {
    run_.SetEventCallback(std::move(callback));
}

void WinHidDevice::SetHandshakeKey(HandshakeKey key) {
    run_.SetHandshakeKey(key);
}

void WinHidDevice::PrepareUpgrade(std::vector<std::uint8_t> image, std::uint32_t dataTotal) {
    run_.PrepareUpgrade(std::move(image), dataTotal);
}

// Returns whatever the run reports; singleRun is passed as given.
bool WinHidDevice::StartUpgrade(std::uint8_t singleRun) {
    return run_.StartUpgrade(singleRun);
}

void WinHidDevice::StopUpgrade() {
    run_.StopUpgrade();
}

HidRunState WinHidDevice::runState() const {
    return run_.runState();
}

}  // namespace tarvik
