#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/run_event.h"

namespace tarvik {

class OneShotTimer;

// What the HID run needs from its link.
class HidRunLink {
public:
    virtual bool WriteReport(std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint16_t OutputPayloadLength() const = 0;
    virtual void Close() = 0;

protected:
    ~HidRunLink() = default;
};

enum class HidRunState { Idle, AwaitHandshake, AwaitSegment, Streaming, AwaitSum, AwaitComplete };

// The HID upgrade run. Its entries may be called from four threads; they run one at a time.
class HidRun {
public:
    HidRun(HidRunLink& link, OneShotTimer& timer, ChallengeSource challenges);
    ~HidRun();
    HidRun(const HidRun&) = delete;
    HidRun& operator=(const HidRun&) = delete;

    void SetEventCallback(RunEvent callback);
    void SetHandshakeKey(HandshakeKey key);

    void PrepareUpgrade(std::vector<std::uint8_t> image, std::uint32_t dataTotal);
    bool StartUpgrade(std::uint8_t singleRun);
    void StopUpgrade();

    // `report` is the input report as read, report id first.
    void OnInputReport(std::span<const std::uint8_t> report);
    void OnWriteComplete();
    void OnAnswerTimeout();

    HidRunState runState() const;
};

}  // namespace tarvik
