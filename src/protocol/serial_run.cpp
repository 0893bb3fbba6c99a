#include "protocol/serial_run.h"

#include <algorithm>
#include <utility>

#include "protocol/frames.h"
#include "protocol/progress.h"

namespace tarvik {

namespace {

constexpr std::size_t kSegmentHeader = 8;
constexpr std::uint32_t kBlockUnit = 128;
static_assert(14 * kBlockUnit == kMaxBlockData);

std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes) {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

std::uint32_t enterBootTimeoutMs(std::uint32_t appBaudRate) {
    const std::uint32_t rate = appBaudRate != 0 ? appBaudRate : baudRates.front();
    return 80'000'000U / rate / 1000U + 10U;
}

std::uint32_t writeBlockTimeoutMs(std::uint32_t upgradeBaudRate) {
    return (kBlockUnit + 20U) * 10'000'000U / upgradeBaudRate / 1000U + 315U;
}

std::uint32_t finishTimeoutMs(std::uint32_t upgradeBaudRate) {
    return 160'000'000U / upgradeBaudRate / 1000U + 65U;
}

SerialRun::SerialRun(SerialRunLink& link, OneShotTimer& timer, ChallengeSource challenges)
    : link_(link),
      answerTimer_(timer, [this](std::uint64_t generation) { Expired(generation); }),
      challenges_(challenges ? std::move(challenges) : makeTimeSeededChallengeSource()) {
    // A block frame is the largest; built into this buffer, it never reallocates during a run.
    lastFrame_.reserve(kSerialFrameOverhead + 2 + kMaxBlockData);
}

SerialRun::~SerialRun() = default;

void SerialRun::SetEventCallback(RunEvent callback) {
    const std::lock_guard lock(mutex_);
    event_ = std::move(callback);
}

void SerialRun::SetHandshakeKey(HandshakeKey key) {
    const std::lock_guard lock(mutex_);
    key_ = key;
}

void SerialRun::PrepareUpgrade(std::vector<std::uint8_t> image, std::uint32_t dataTotal,
                               std::uint32_t appBaudRate, int selection) {
    const std::lock_guard lock(mutex_);
    if (runState_ != SerialRunState::Idle) {
        return;
    }
    image_ = std::move(image);
    dataTotal_ = dataTotal;
    appBaudRate_ = appBaudRate;
    // The caller has just opened the port at the application's speed.
    lineRate_ = appBaudRate;
    baudIndex_ = baudIndexFor(selection);
    upgradeBaudRate_ = baudRates[baudIndex_];
    parser_.Reset();
}

void SerialRun::StartUpgrade() {
    const std::lock_guard lock(mutex_);
    answerTimer_.Cancel();
    parser_.Reset();
    runState_ = SerialRunState::AwaitBoot;
    // A run after the first finds the port at the speed the last run left it at. A device whose
    // boot loader starts only on EnterBoot hears it only at its application's speed.
    if (appBaudRate_ != 0 && lineRate_ != appBaudRate_) {
        SetLineRateLocked(appBaudRate_);
    }
    lastFrame_ = serialEnterBootFrame();
    answerTimeoutMs_ = enterBootTimeoutMs(appBaudRate_);
    SendLocked();
}

void SerialRun::SetLineRateLocked(std::uint32_t rate) {
    link_.SetBaudRate(rate);
    lineRate_ = rate;
}

void SerialRun::StopUpgrade() {
    const std::lock_guard lock(mutex_);
    runState_ = SerialRunState::Idle;
    answerTimer_.Cancel();
}

void SerialRun::OnReceived(std::span<const std::uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    if (runState_ == SerialRunState::Idle) {
        return;
    }
    parser_.FeedChunk(bytes, [this](SerialFrameParser::Result result) {
        if (result == SerialFrameParser::Result::LoneByte) {
            if (runState_ == SerialRunState::Syncing) {
                SyncReplyLocked();
            }
        } else {
            answerTimer_.Cancel();
            if (!DispatchLocked(parser_.code(), parser_.payload()) && runState_ != SerialRunState::Idle) {
                // The device is out of step: a fresh timeout lets the retry rule end the run
                // instead of leaving it waiting for an answer that will not come.
                ArmLocked();
            }
        }
        // Once the run has ended, the rest of the chunk is left alone; the next run starts
        // hunting afresh.
        return runState_ != SerialRunState::Idle;
    });
}

void SerialRun::OnWriteComplete(std::size_t count) {
    const std::lock_guard lock(mutex_);
    if (count != 0 && runState_ != SerialRunState::Idle) {
        // The timeout runs from the end of the transmission, not from its start.
        ArmLocked();
    }
}

void SerialRun::OnWriteFailed() {
    const std::lock_guard lock(mutex_);
    if (runState_ != SerialRunState::Idle) {
        ArmLocked();
    }
}

void SerialRun::OnPortGone() {
    const std::lock_guard lock(mutex_);
    if (runState_ != SerialRunState::Idle) {
        EndLocked(kSerialPortGone);
    }
}

void SerialRun::OnAnswerTimeout() {
    const std::lock_guard lock(mutex_);
    if (answerTimer_.ClaimPending()) {
        TimedOutLocked();
    }
}

void SerialRun::Expired(std::uint64_t generation) {
    const std::lock_guard lock(mutex_);
    if (answerTimer_.Claim(generation)) {
        TimedOutLocked();
    }
}

SerialRunState SerialRun::runState() const {
    const std::lock_guard lock(mutex_);
    return runState_;
}

void SerialRun::TimedOutLocked() {
    switch (runState_) {
    case SerialRunState::Idle:
        return;
    case SerialRunState::AwaitBoot:
        // No answer is expected to EnterBoot: its timeout gives the boot loader time to start.
        runState_ = SerialRunState::Syncing;
        SetLineRateLocked(kBootLoaderBaudRate);
        lastFrame_.assign(1, kWakeByte);
        answerTimeoutMs_ = kSyncTimeoutMs;
        SendLocked();
        return;
    case SerialRunState::Syncing:
        // Without limit: the boot loader may take any time to come up, and Stop ends the wait.
        SendLocked();
        return;
    case SerialRunState::AwaitHandshake:
    case SerialRunState::AwaitSpeed:
    case SerialRunState::Transferring:
    case SerialRunState::Finishing:
        RetryLocked();
        return;
    }
}

void SerialRun::ArmLocked() {
    answerTimer_.Arm(std::chrono::milliseconds(answerTimeoutMs_));
}

void SerialRun::SendLocked() {
    if (!link_.Write(lastFrame_)) {
        ArmLocked();
    }
}

void SerialRun::RetryLocked() {
    if (sendCount_ < kMaxSendings) {
        ++sendCount_;
        SendLocked();
        return;
    }
    EndLocked(2);
}

void SerialRun::EndLocked(std::uint32_t value) {
    runState_ = SerialRunState::Idle;
    answerTimer_.Cancel();
    EmitLocked(0, value);
}

void SerialRun::EmitLocked(std::uint32_t kind, std::uint32_t value) {
    if (event_) {
        event_(kind, value, 0);
    }
}

void SerialRun::SyncReplyLocked() {
    answerTimer_.Cancel();
    runState_ = SerialRunState::AwaitHandshake;
    const std::uint16_t challenge = challenges_();
    expectedAnswer_ = handshakeAnswer(challenge, key_);
    lastFrame_ = serialHandshakeFrame(challenge);
    sendCount_ = 1;
    answerTimeoutMs_ = kHandshakeTimeoutMs;
    SendLocked();
}

bool SerialRun::DispatchLocked(std::uint8_t code, std::span<const std::uint8_t> payload) {
    switch (runState_) {
    case SerialRunState::AwaitHandshake:
        if (code != command::Handshake || payload.size() < 2 || bigEndian16(payload) != expectedAnswer_) {
            return false;
        }
        runState_ = SerialRunState::AwaitSpeed;
        lastFrame_ = serialSetSpeedFrame(baudIndex_);
        sendCount_ = 1;
        answerTimeoutMs_ = kSetSpeedTimeoutMs;
        SendLocked();
        return true;
    case SerialRunState::AwaitSpeed:
        if (code != command::SetSpeed || payload.empty() || payload[0] != 1) {
            return false;
        }
        SetLineRateLocked(upgradeBaudRate_);
        imagePos_ = 0;
        bytesSent_ = 0;
        dataSum_ = 0;
        segmentLength_ = 0;
        segmentSent_ = 0;
        runState_ = SerialRunState::Transferring;
        if (image_.empty()) {
            // Nothing to write is not an upgrade; reporting success would count one.
            EndLocked(2);
            return true;
        }
        NextBlockLocked();
        return true;
    case SerialRunState::Transferring:
        if (code != command::WriteBlock || payload.empty()) {
            return false;
        }
        if (payload[0] == 0) {
            RetryLocked();
            return true;
        }
        if (payload.size() < 3) {
            return false;
        }
        if (bigEndian16(payload.subspan(1)) != dataSum_) {
            RetryLocked();
            return true;
        }
        NextBlockLocked();
        return true;
    case SerialRunState::Finishing:
        if (code != command::Finish) {
            return false;
        }
        EndLocked(1);
        return true;
    case SerialRunState::Idle:
    case SerialRunState::AwaitBoot:
    case SerialRunState::Syncing:
        break;
    }
    return false;
}

void SerialRun::NextBlockLocked() {
    const std::size_t size = image_.size();
    if (segmentSent_ >= segmentLength_) {
        segmentSent_ = 0;
        if (imagePos_ == size) {
            runState_ = SerialRunState::Finishing;
            lastFrame_ = serialFinishFrame();
            sendCount_ = 1;
            answerTimeoutMs_ = finishTimeoutMs(upgradeBaudRate_);
            SendLocked();
            return;
        }
        if (size - imagePos_ < kSegmentHeader) {
            EndLocked(2);
            return;
        }
        const auto header = std::span<const std::uint8_t>(image_).subspan(imagePos_, kSegmentHeader);
        segmentAddress_ = bigEndian32(header.first(4));
        segmentLength_ = bigEndian32(header.subspan(4));
        imagePos_ += kSegmentHeader;
        // A segment the image does not hold whole is refused before any of it is written.
        if (size - imagePos_ < segmentLength_) {
            EndLocked(2);
            return;
        }
    }

    const std::size_t n = std::min<std::size_t>(segmentLength_ - segmentSent_, kMaxBlockData);
    const auto data = std::span<const std::uint8_t>(image_).subspan(imagePos_, n);
    // The block's size is bounded above, so the frame always builds.
    (void)writeWriteBlockFrame(lastFrame_, static_cast<std::uint16_t>(segmentAddress_ & 0xFFFF), data);
    std::uint32_t sum = dataSum_;
    for (const std::uint8_t b : data) {
        sum += b;
    }
    dataSum_ = static_cast<std::uint16_t>(sum);
    imagePos_ += n;
    bytesSent_ += static_cast<std::uint32_t>(n);
    segmentAddress_ += static_cast<std::uint32_t>(n);
    segmentSent_ += static_cast<std::uint32_t>(n);
    sendCount_ = 1;
    answerTimeoutMs_ = writeBlockTimeoutMs(upgradeBaudRate_);
    SendLocked();
    EmitLocked(1, progressPercent(bytesSent_, dataTotal_));
}

}  // namespace tarvik
