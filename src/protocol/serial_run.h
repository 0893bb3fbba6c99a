#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/run_event.h"

namespace tarvik {

class OneShotTimer;

// What the serial run needs from its link.
class SerialRunLink {
public:
    virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
    virtual void SetBaudRate(std::uint32_t rate) = 0;

protected:
    ~SerialRunLink() = default;
};

enum class SerialRunState { Idle, AwaitBoot, Syncing, AwaitHandshake, AwaitSpeed, Transferring, Finishing };

// The serial upgrade run. Its entries may be called from four threads; they run one at a time.
class SerialRun {
public:
    SerialRun(SerialRunLink& link, OneShotTimer& timer, ChallengeSource challenges);
    ~SerialRun();
    SerialRun(const SerialRun&) = delete;
    SerialRun& operator=(const SerialRun&) = delete;

    void SetEventCallback(RunEvent callback);
    void SetHandshakeKey(HandshakeKey key);

    // `selection` is the rate list's index; outside 0..12 (or -1 for none) gives index 1.
    void PrepareUpgrade(std::vector<std::uint8_t> image, std::uint32_t dataTotal,
                        std::uint32_t appBaudRate, int selection);
    void StartUpgrade();
    void StopUpgrade();

    // `bytes` is one chunk as the link's read thread received it.
    void OnReceived(std::span<const std::uint8_t> bytes);
    void OnWriteComplete(std::size_t count);
    void OnAnswerTimeout();

    SerialRunState runState() const;
};

}  // namespace tarvik
