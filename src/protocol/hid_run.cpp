#include "protocol/hid_run.h"

#include <algorithm>
#include <utility>

#include "protocol/frames.h"
#include "protocol/progress.h"

namespace tarvik {

namespace {

// Answer fields sit at fixed report offsets (report id at 0).
constexpr std::size_t kCodeOffset = 3;
constexpr std::size_t kField1 = 5;
constexpr std::size_t kField2 = 6;
constexpr std::size_t kSegmentHeader = 8;

std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes) {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

std::uint16_t field16(std::span<const std::uint8_t> report) {
    return static_cast<std::uint16_t>((report[kField1] << 8) | report[kField2]);
}

// The report length an answer with `code` needs for the fields the run reads; 0 for codes the
// run has no field of.
std::size_t neededLength(std::uint8_t code) {
    switch (code) {
    case command::Handshake:
    case command::EndOfData:
        return kField2 + 1;
    case command::BeginSegment:
        return kField1 + 1;
    default:
        return kCodeOffset + 1;
    }
}

}  // namespace

HidRun::HidRun(HidRunLink& link, OneShotTimer& timer, ChallengeSource challenges)
    : link_(link),
      answerTimer_(timer, [this](std::uint64_t generation) { Expired(generation); }),
      challenges_(challenges ? std::move(challenges) : makeTimeSeededChallengeSource()) {}

HidRun::~HidRun() = default;

void HidRun::SetEventCallback(RunEvent callback) {
    const std::lock_guard lock(mutex_);
    event_ = std::move(callback);
}

void HidRun::SetHandshakeKey(HandshakeKey key) {
    const std::lock_guard lock(mutex_);
    key_ = key;
}

void HidRun::PrepareUpgrade(std::vector<std::uint8_t> image, std::uint32_t dataTotal) {
    const std::lock_guard lock(mutex_);
    if (runState_ != HidRunState::Idle) {
        return;
    }
    image_ = std::move(image);
    dataTotal_ = dataTotal;
}

bool HidRun::StartUpgrade(std::uint8_t singleRun) {
    const std::lock_guard lock(mutex_);
    if (runState_ != HidRunState::Idle) {
        return false;
    }
    singleRun_ = singleRun;
    const std::uint16_t challenge = challenges_();
    expectedAnswer_ = handshakeAnswer(challenge, key_);
    runState_ = HidRunState::AwaitHandshake;
    writesPending_ = 0;
    if (!WriteLocked(hidHandshakeFrame(challenge))) {
        EndLocked(1);
        return false;
    }
    ArmLocked();
    return true;
}

void HidRun::StopUpgrade() {
    const std::lock_guard lock(mutex_);
    runState_ = HidRunState::Idle;
    answerTimer_.Cancel();
    link_.Close();
}

void HidRun::OnInputReport(std::span<const std::uint8_t> report) {
    const std::lock_guard lock(mutex_);
    if (runState_ == HidRunState::Idle || report.size() <= kCodeOffset || report[1] != kDeviceSync ||
        report[2] != kSync2) {
        return;
    }
    const std::uint8_t code = report[kCodeOffset];
    // A report cut short of its fields is not taken as an answer: it neither moves the run nor
    // touches the timer.
    if (report.size() < neededLength(code)) {
        return;
    }
    answerTimer_.Cancel();
    if (!DispatchLocked(code, report) && runState_ != HidRunState::Idle) {
        // The device is out of step; a fresh timeout ends the run instead of waiting forever.
        ArmLocked();
    }
}

bool HidRun::DispatchLocked(std::uint8_t code, std::span<const std::uint8_t> report) {
    switch (runState_) {
    case HidRunState::AwaitHandshake:
        if (code != command::Handshake) {
            return false;
        }
        if (field16(report) != expectedAnswer_) {
            EndLocked(1);
            return true;
        }
        runState_ = HidRunState::AwaitSegment;
        bytesSent_ = 0;
        dataSum_ = 0;
        imagePos_ = 0;
        segmentSent_ = 0;
        if (!ReadSegmentHeaderLocked()) {
            EndLocked(2);
            return true;
        }
        SendBeginSegmentLocked();
        return true;
    case HidRunState::AwaitSegment:
        if (code != command::BeginSegment) {
            return false;
        }
        if (report[kField1] == 0) {
            EndLocked(2);
            return true;
        }
        runState_ = HidRunState::Streaming;
        if (writesPending_ == 0) {
            DataStepLocked();
        } else {
            // BeginSegment's own completion is still to come and starts the stream.
            ArmLocked();
        }
        return true;
    case HidRunState::Streaming:
        if (code == command::BeginSegment && report[kField1] == 0) {
            EndLocked(3);
            return true;
        }
        // Streaming goes on by write completions; only they may drop the timer for good.
        return false;
    case HidRunState::AwaitSum:
        if (code != command::EndOfData) {
            return false;
        }
        if (field16(report) != dataSum_) {
            EndLocked(4);
            return true;
        }
        runState_ = HidRunState::AwaitComplete;
        SendCompleteLocked();
        return true;
    case HidRunState::AwaitComplete:
        if (code != command::Complete) {
            return false;
        }
        EndLocked(0);
        return true;
    case HidRunState::Idle:
        break;
    }
    return false;
}

void HidRun::OnWriteComplete() {
    const std::lock_guard lock(mutex_);
    if (writesPending_ > 0) {
        --writesPending_;
    }
    if (runState_ == HidRunState::Streaming && writesPending_ == 0) {
        DataStepLocked();
    }
}

void HidRun::OnDeviceGone() {
    const std::lock_guard lock(mutex_);
    if (runState_ != HidRunState::Idle) {
        EndLocked(kDeviceGone);
    }
}

void HidRun::OnAnswerTimeout() {
    const std::lock_guard lock(mutex_);
    if (answerTimer_.ClaimPending()) {
        TimedOutLocked();
    }
}

void HidRun::Expired(std::uint64_t generation) {
    const std::lock_guard lock(mutex_);
    if (answerTimer_.Claim(generation)) {
        TimedOutLocked();
    }
}

void HidRun::TimedOutLocked() {
    if (runState_ != HidRunState::Idle) {
        EndLocked(6);
    }
}

HidRunState HidRun::runState() const {
    const std::lock_guard lock(mutex_);
    return runState_;
}

bool HidRun::WriteLocked(std::span<const std::uint8_t> bytes) {
    if (!link_.WriteReport(bytes)) {
        return false;
    }
    ++writesPending_;
    return true;
}

void HidRun::ArmLocked() {
    answerTimer_.Arm(kAnswerTimeout);
}

void HidRun::EndLocked(std::uint32_t value) {
    runState_ = HidRunState::Idle;
    answerTimer_.Cancel();
    link_.Close();
    EmitLocked(0, value);
}

void HidRun::EmitLocked(std::uint32_t kind, std::uint32_t value) {
    if (event_) {
        event_(kind, value, 0);
    }
}

bool HidRun::ReadSegmentHeaderLocked() {
    const std::size_t size = image_.size();
    if (imagePos_ > size || size - imagePos_ < kSegmentHeader) {
        return false;
    }
    const auto header = std::span<const std::uint8_t>(image_).subspan(imagePos_, kSegmentHeader);
    segmentAddress_ = static_cast<std::uint16_t>(bigEndian32(header.first(4)) & 0xFFFF);
    // The device is told the low 16 bits, so that is all the run sends.
    segmentLength_ = bigEndian32(header.subspan(4)) & 0xFFFF;
    imagePos_ += kSegmentHeader;
    // A segment whose data the image does not hold is refused before anything of it is sent.
    if (size - imagePos_ < segmentLength_) {
        return false;
    }
    // Data reports are always full, so a segment that does not fill its last report sends the
    // bytes after it along. After the last segment those are the zero fill; in front of another
    // segment they would be that segment's header, which the device never hears of while the run
    // reads the next header from the wrong place, or even sums it as data and reports a partial
    // upgrade as a success. Such an image is refused before the segment starts.
    const std::size_t payload = link_.OutputPayloadLength();
    const bool lastSegment = size - imagePos_ == segmentLength_;
    return lastSegment || payload == 0 || segmentLength_ % payload == 0;
}

void HidRun::SendBeginSegmentLocked() {
    segmentSent_ = 0;
    if (!WriteLocked(hidBeginSegmentFrame(segmentAddress_, static_cast<std::uint16_t>(segmentLength_)))) {
        EndLocked(2);
        return;
    }
    ArmLocked();
}

void HidRun::SendEndOfDataLocked() {
    if (!WriteLocked(hidEndOfDataFrame())) {
        EndLocked(4);
        return;
    }
    ArmLocked();
}

void HidRun::SendCompleteLocked() {
    if (!WriteLocked(hidCompleteFrame(singleRun_))) {
        EndLocked(5);
        return;
    }
    ArmLocked();
}

void HidRun::DataStepLocked() {
    answerTimer_.Cancel();
    if (segmentSent_ >= segmentLength_) {
        segmentSent_ = 0;
        if (imagePos_ >= image_.size()) {
            runState_ = HidRunState::AwaitSum;
            SendEndOfDataLocked();
            return;
        }
        runState_ = HidRunState::AwaitSegment;
        if (!ReadSegmentHeaderLocked()) {
            EndLocked(2);
            return;
        }
        SendBeginSegmentLocked();
        return;
    }

    // Reports are always full, as devices expect; an unaligned segment's last report carries the
    // bytes that follow it. Only past the end of the image is the report zero-filled.
    const std::size_t payload = link_.OutputPayloadLength();
    const std::size_t available = imagePos_ < image_.size() ? image_.size() - imagePos_ : 0;
    std::span<const std::uint8_t> report;
    if (available >= payload) {
        report = std::span<const std::uint8_t>(image_).subspan(imagePos_, payload);
    } else {
        tailReport_.assign(payload, 0);
        std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(imagePos_), available, tailReport_.begin());
        report = tailReport_;
    }
    imagePos_ += payload;
    std::uint32_t sum = dataSum_;
    for (const std::uint8_t b : report) {
        sum += b;
    }
    dataSum_ = static_cast<std::uint16_t>(sum);
    bytesSent_ += static_cast<std::uint32_t>(payload);
    // A data report that cannot be written brings no completion; the timer armed below ends the run.
    (void)WriteLocked(report);
    EmitLocked(1, progressPercent(bytesSent_, dataTotal_));
    segmentSent_ += static_cast<std::uint32_t>(payload);
    ArmLocked();
}

}  // namespace tarvik
