/*
 * Simulates two uhid devices for the kernel tests: a boot loader that checks the upgrade protocol
 * on collection 1, and an application that, on a restart report, tears itself down and comes back
 * as that boot loader. Each model's output handler is the uhid device's callback and records what
 * it saw under the model's mutex. Test threads take copies through Log or Outputs and block on the
 * condition variable until Complete, an unplug or a restart. BootLoaderModel::OnOutput routes each
 * 65-byte report to OnFrame while no data reports are due and to OnData otherwise. OnFrame replies
 * through Answer and, when configured, sends a Decoy on collection 2 before the reply.
 */
#include "device_models.h"

#include <cstdio>

namespace tarvik::kerneltest {

namespace {

constexpr std::size_t kProtocolReportLength = 65;  // report id + 64 bytes
// Data bytes carried by one data report after its report id, 64.
constexpr std::size_t kPayload = kProtocolReportLength - 1;

// Formats at most `limit` bytes as two upper-case hex digits separated by spaces, for error texts:
// {0x01, 0xAA} gives "01 AA". The trailing space is removed, and an empty span gives an empty
// string.
std::string hexBytes(std::span<const std::uint8_t> bytes, std::size_t limit) {
    std::string text;
    // Two hex digits, a space and the terminating NUL.
    char part[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(part, sizeof part, "%02X ", bytes[i]);
        text += part;
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

}  // namespace

// The model exists before its device so the output callback can capture a raw pointer to it. The
// model then owns the device that calls back into it. On failure this returns null, leaving
// `error` as UhidDevice::Create set it.
std::unique_ptr<BootLoaderModel> BootLoaderModel::Create(const BootLoaderConfig& config, std::string& error) {
    std::unique_ptr<BootLoaderModel> model(new BootLoaderModel(config));
    model->device_ = UhidDevice::Create(
        {"tarvik test boot loader", config.uniq, kBootVendorId, kBootProductId, VendorDescriptor(kBootCollections)},
        [raw = model.get()](std::span<const std::uint8_t> report) { raw->OnOutput(report); }, error);
    if (!model->device_) {
        return nullptr;
    }
    return model;
}

// Returns a copy taken under the lock, so the caller can read it while reports keep arriving.
BootLoaderLog BootLoaderModel::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Returns false when the deadline passes with neither Complete nor an unplug. OnFrame's Complete
// case and OnData's unplug both notify changed_.
bool BootLoaderModel::WaitUntilFinished(std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [this] { return log_.completeFlag || log_.unplugged; });
}

// Takes no lock of its own; every caller is reached from OnOutput, which already holds mutex_.
void BootLoaderModel::Error(std::string what) {
    log_.errors.push_back(std::move(what));
}

// Checks run in this order: unplugged, then length, then report id. Only a report that passes all
// three goes on, to OnData if a segment still expects data and to OnFrame otherwise.
void BootLoaderModel::OnOutput(std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    if (log_.unplugged) {
        Error("output report after the device was unplugged");
        return;
    }
    if (report.size() != kProtocolReportLength) {
        Error("output report of " + std::to_string(report.size()) + " bytes, expected " +
              std::to_string(kProtocolReportLength) + ": " + hexBytes(report, 8));
        return;
    }
    if (report[0] != 1) {
        Error("output report with report id " + std::to_string(report[0]) + ", expected 1");
        return;
    }
    // While data is due, any valid report counts as data, even one that starts with 55 FF.
    if (reportsDue_ > 0) {
        OnData(report.subspan(1));
    } else {
        OnFrame(report);
    }
}

// Frame layout: bytes 1 and 2 are 55 FF, byte 3 is the command, byte 4 is the payload length and
// the payload starts at byte 5.
void BootLoaderModel::OnFrame(std::span<const std::uint8_t> report) {
    if (report[1] != 0x55 || report[2] != 0xFF) {
        Error("report is neither a frame nor data of an open segment: " + hexBytes(report, 8));
        return;
    }
    const std::uint8_t code = report[3];
    const std::uint8_t length = report[4];
    // Handshake 0x01 carries 2 bytes, BeginSegment 0x02 carries 4 and Complete 0x05 carries 1.
    // Every other command, 0x04 included, must carry 0, so an unknown command with length 0
    // reaches the default case.
    const std::uint8_t expectedLength = code == 0x01 ? 2 : code == 0x02 ? 4 : code == 0x05 ? 1 : 0;
    if (length != expectedLength) {
        Error("frame " + hexBytes(report.subspan(1), 8) + " has length byte " + std::to_string(length));
        return;
    }
    switch (code) {
        case 0x01: {
            const std::uint16_t challenge = static_cast<std::uint16_t>(report[5] << 8 | report[6]);
            // An out-of-range challenge is logged but still answered.
            if (challenge > 0x7FFF) {
                Error("handshake challenge " + std::to_string(challenge) + " is above 32767");
            }
            // The result is truncated to 16 bits: with challenge 2, multiplier 3 and addend 5 the
            // answer is 11, sent as 00 0B.
            const auto answer = static_cast<std::uint16_t>(challenge * config_.multiplier + config_.addend);
            ++log_.handshakes;
            // Each handshake restarts the running sum, so the 0x04 checksum covers only bytes
            // streamed since then.
            log_.sum = 0;
            if (config_.decoys) {
                const auto wrong = static_cast<std::uint16_t>(answer + 1);
                // The decoy carries answer + 1 and goes out before the real answer, so a host that
                // reads it as the answer fails the handshake.
                Decoy({0xAA, 0xFF, 0x01, 0x02, static_cast<std::uint8_t>(wrong >> 8), static_cast<std::uint8_t>(wrong)});
            }
            Answer(0x01, {static_cast<std::uint8_t>(answer >> 8), static_cast<std::uint8_t>(answer)});
            return;
        }
        case 0x02: {
            // Logged and left unanswered.
            if (log_.handshakes == 0) {
                Error("BeginSegment before any handshake");
                return;
            }
            // Address from bytes 5 and 6 and length from bytes 7 and 8, both big-endian.
            segmentAddress_ = static_cast<std::uint16_t>(report[5] << 8 | report[6]);
            segmentRemaining_ = static_cast<std::uint32_t>(report[7] << 8 | report[8]);
            // Rounds up to whole reports: 3072 bytes need 48, 100 bytes need 2. A length of 0
            // makes none due, so the next report is parsed as a frame.
            reportsDue_ = static_cast<std::uint32_t>((segmentRemaining_ + kPayload - 1) / kPayload);
            // A repeated address is logged, and the segment is still reopened and emptied.
            if (log_.flash.count(segmentAddress_) != 0) {
                Error("segment at " + std::to_string(segmentAddress_) + " programmed twice");
            }
            log_.flash[segmentAddress_].clear();
            ++log_.segments;
            if (config_.decoys) {
                Decoy({0xAA, 0xFF, 0x02, 0x01, 0x00});
            }
            Answer(0x02, {0x01});
            return;
        }
        case 0x04: {
            if (config_.decoys) {
                const auto wrong = static_cast<std::uint16_t>(log_.sum + 1);
                Decoy({0xAA, 0xFF, 0x04, 0x02, static_cast<std::uint8_t>(wrong >> 8), static_cast<std::uint8_t>(wrong)});
            }
            // The checksum goes out as the 16-bit sum, high byte first.
            Answer(0x04, {static_cast<std::uint8_t>(log_.sum >> 8), static_cast<std::uint8_t>(log_.sum)});
            return;
        }
        case 0x05: {
            // A flag above 1 is logged but still stored.
            if (report[5] > 1) {
                Error("Complete with flag " + std::to_string(report[5]));
            }
            log_.completeFlag = report[5];
            Answer(0x05, {});
            // The flag is already set when waiters are woken, so WaitUntilFinished's predicate
            // sees it.
            changed_.notify_all();
            return;
        }
        default:
            Error("frame with command " + std::to_string(code) + " sent to the boot loader");
            return;
    }
}

// Every payload byte counts toward the sum, padding included, but only the segment's remaining
// bytes are stored. For a 100-byte segment, the second report adds 64 bytes to the sum and stores
// 36.
void BootLoaderModel::OnData(std::span<const std::uint8_t> payload) {
    ++log_.dataReports;
    auto& segment = log_.flash[segmentAddress_];
    for (const std::uint8_t byte : payload) {
        log_.sum = static_cast<std::uint16_t>(log_.sum + byte);
        if (segmentRemaining_ > 0) {
            segment.push_back(byte);
            --segmentRemaining_;
        }
    }
    --reportsDue_;
    // At most one stream decoy per model, sent only after a data report that leaves more reports
    // due. A segment of a single report never triggers it.
    if (config_.decoys && !streamDecoySent_ && reportsDue_ > 0) {
        streamDecoySent_ = true;
        Decoy({0xAA, 0xFF, 0x02, 0x01, 0x00});
    }
    // Counts data reports across all segments. With 10, the tenth report is stored and then the
    // device goes.
    if (config_.unplugAfterDataReport != 0 && log_.dataReports == config_.unplugAfterDataReport) {
        // Set before the device is destroyed, so any report that still arrives is logged by
        // OnOutput as an error.
        log_.unplugged = true;
        device_->Destroy();
        changed_.notify_all();
    }
}

// Builds a 65-byte collection-1 input: id 1, AA FF, code, length, payload, then zero padding.
void BootLoaderModel::Answer(std::uint8_t code, std::initializer_list<std::uint8_t> payload) {
    std::vector<std::uint8_t> report(kProtocolReportLength, 0);
    report[0] = 1;
    report[1] = 0xAA;
    report[2] = 0xFF;
    report[3] = code;
    report[4] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), report.begin() + 5);
    // A refused answer is only logged, and the model keeps taking reports.
    if (!device_->SendInput(report)) {
        Error("the kernel refused answer " + std::to_string(code));
    }
}

// The report id and input length come from the boot loader's second collection, and the frame
// starts after the id byte.
void BootLoaderModel::Decoy(std::initializer_list<std::uint8_t> frame) {
    std::vector<std::uint8_t> report(1 + kBootCollections[1].inputBytes, 0);
    report[0] = kBootCollections[1].reportId;
    std::copy(frame.begin(), frame.end(), report.begin() + 1);
    if (!device_->SendInput(report)) {
        Error("the kernel refused a collection 2 input report");
        return;
    }
    // Counts only decoys the kernel accepted, which is what the tests compare.
    ++log_.decoysSent;
}

// Same construction as the boot loader, with the vendor and product ids taken from the config.
std::unique_ptr<ApplicationModel> ApplicationModel::Create(const ApplicationConfig& config, std::string& error) {
    std::unique_ptr<ApplicationModel> model(new ApplicationModel(config));
    model->application_ = UhidDevice::Create(
        {"tarvik test application", config.uniq, config.vendorId, config.productId,
         VendorDescriptor(kApplicationCollections)},
        [raw = model.get()](std::span<const std::uint8_t> report) { raw->OnOutput(report); }, error);
    if (!model->application_) {
        return nullptr;
    }
    return model;
}

// Joining first keeps Restart from assigning bootLoader_ while it is being reset.
ApplicationModel::~ApplicationModel() {
    if (restartThread_.joinable()) {
        restartThread_.join();
    }
    // The boot loader goes first: its device must not outlive the model that answers for it.
    bootLoader_.reset();
    application_.reset();
}

std::vector<std::vector<std::uint8_t>> ApplicationModel::Outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

// Every report is recorded before it is tested. A restart report is 65 bytes: id 2, then 55 FF 00
// 00. restarting_ lets only the first one start the thread, since assigning to a joinable
// std::thread terminates the program.
void ApplicationModel::OnOutput(std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    outputs_.emplace_back(report.begin(), report.end());
    const bool restart = report.size() == 65 && report[0] == 2 && report[1] == 0x55 && report[2] == 0xFF &&
                         report[3] == 0x00 && report[4] == 0x00;
    if (restart && !restarting_) {
        restarting_ = true;
        // Restart locks mutex_, which this handler holds, so it has to run on another thread.
        restartThread_ = std::thread([this] { Restart(); });
    }
}

// Destroys the application and creates the boot loader without holding the lock, then publishes
// under it. restarted_ is set even when creation failed, leaving bootLoader_ null and the reason
// in restartError_, so waiters always wake.
void ApplicationModel::Restart() {
    application_->Destroy();
    std::string error;
    auto bootLoader = BootLoaderModel::Create(config_.bootLoader, error);
    std::lock_guard lock(mutex_);
    bootLoader_ = std::move(bootLoader);
    restartError_ = error;
    restarted_ = true;
    changed_.notify_all();
}

// A timeout reports one of two reasons: the restart report arrived but the restart did not finish,
// or it never arrived. On success the returned pointer stays owned by this model and may be null,
// with `error` giving the reason.
BootLoaderModel* ApplicationModel::WaitForBootLoader(std::chrono::milliseconds deadline, std::string& error) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [this] { return restarted_; })) {
        error = restarting_ ? "the device did not come back as its boot loader"
                            : "the application never received the restart report";
        return nullptr;
    }
    error = restartError_;
    return bootLoader_.get();
}

}  // namespace tarvik::kerneltest
