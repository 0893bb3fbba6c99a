#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "report_descriptor.h"
#include "uhid_device.h"

namespace tarvik::kerneltest {

// The device side of the upgrade, written from the wire format alone (not from the product's
// frame code), so that it judges what the product sends rather than repeating it.

// The boot loader: collection 1 carries the upgrade protocol in 64-byte reports; collection 2 is
// another function of the same interface with reports of other lengths.
inline constexpr std::uint16_t kBootVendorId = 0x5566;
inline constexpr std::uint16_t kBootProductId = 0x0009;
inline const std::vector<VendorCollection> kBootCollections = {{1, 64, 64, 0}, {2, 16, 8, 4}};

// The application: collection 1 is some other function; collection 2 takes the restart report.
inline const std::vector<VendorCollection> kApplicationCollections = {{1, 8, 2, 0}, {2, 64, 64, 0}};

struct BootLoaderConfig {
    std::string uniq;
    std::uint16_t multiplier = 0;
    std::uint16_t addend = 0;
    // Unplugs itself right after taking this data report (0: never).
    std::size_t unplugAfterDataReport = 0;
    // Before each real answer (and once while data streams in), sends an input report on
    // collection 2 that would end the run with a failure if the host took it for an answer.
    bool decoys = false;
};

// What the boot loader saw. `errors` names every report it could not make sense of.
struct BootLoaderLog {
    std::vector<std::string> errors;
    std::uint32_t handshakes = 0;
    std::uint32_t segments = 0;
    std::uint32_t dataReports = 0;
    std::uint32_t decoysSent = 0;
    std::uint16_t sum = 0;
    std::optional<std::uint8_t> completeFlag;
    // Segment contents by 16-bit load address, as programmed.
    std::map<std::uint16_t, std::vector<std::uint8_t>> flash;
    bool unplugged = false;
};

class BootLoaderModel {
public:
    static std::unique_ptr<BootLoaderModel> Create(const BootLoaderConfig& config, std::string& error);

    UhidDevice& device() { return *device_; }
    BootLoaderLog Log() const;
    // Waits until the device answered Complete or unplugged itself.
    bool WaitUntilFinished(std::chrono::milliseconds deadline) const;

private:
    explicit BootLoaderModel(const BootLoaderConfig& config) : config_(config) {}
    void OnOutput(std::span<const std::uint8_t> report);
    void OnFrame(std::span<const std::uint8_t> report);
    void OnData(std::span<const std::uint8_t> payload);
    void Answer(std::uint8_t code, std::initializer_list<std::uint8_t> payload);
    void Decoy(std::initializer_list<std::uint8_t> frame);
    void Error(std::string what);

    BootLoaderConfig config_;
    std::unique_ptr<UhidDevice> device_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    BootLoaderLog log_;
    // The open segment: where its next byte goes, how many bytes it still takes and how many data
    // reports are still due (the host always sends whole reports).
    std::uint16_t segmentAddress_ = 0;
    std::uint32_t segmentRemaining_ = 0;
    std::uint32_t reportsDue_ = 0;
    bool streamDecoySent_ = false;
};

struct ApplicationConfig {
    std::string uniq;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // The boot loader the device restarts into when it receives the restart report.
    BootLoaderConfig bootLoader;
};

// A device running its application. On the restart report (collection 2: 55 FF 00 00) it leaves:
// its uhid device is destroyed and the boot loader's is created, on a thread of the model's own,
// the way a real device drops off the bus and re-enumerates.
class ApplicationModel {
public:
    static std::unique_ptr<ApplicationModel> Create(const ApplicationConfig& config, std::string& error);
    ~ApplicationModel();

    // The application's device; destroyed (but still answering these calls) once it restarted.
    UhidDevice& device() { return *application_; }
    // Every output report the application received, report id first.
    std::vector<std::vector<std::uint8_t>> Outputs() const;
    // The boot loader, once the device has restarted into it; empty when that did not happen
    // before the deadline. `error` tells why the boot loader could not be created.
    BootLoaderModel* WaitForBootLoader(std::chrono::milliseconds deadline, std::string& error);

private:
    explicit ApplicationModel(const ApplicationConfig& config) : config_(config) {}
    void OnOutput(std::span<const std::uint8_t> report);
    void Restart();

    ApplicationConfig config_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::unique_ptr<UhidDevice> application_;
    std::unique_ptr<BootLoaderModel> bootLoader_;
    std::vector<std::vector<std::uint8_t>> outputs_;
    bool restarting_ = false;
    bool restarted_ = false;
    std::string restartError_;
    std::thread restartThread_;
};

}  // namespace tarvik::kerneltest
