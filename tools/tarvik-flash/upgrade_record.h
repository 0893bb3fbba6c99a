#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/device_identity.h"

namespace tarvik::flash {

// One upgrade as the log keeps it.
struct UpgradeRecord {
    std::string id;       // 32 hex digits, unique to this record
    std::string station;  // the station's name, as the user gave it or the host's
    bool simulated = false;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string packageName;    // the package file's name, without its directory
    std::string packageSha256;  // of the whole package file as it was loaded and sent
    std::uint32_t imageSize = 0;
    std::uint16_t imageChecksum = 0;
    bool hidLink = true;
    DeviceIdentity device;
    std::string result;  // "passed", "failed" or "stopped"
    std::optional<std::uint32_t> value;  // the run's value; none when it was stopped
    std::string reason;                  // why it failed; empty otherwise
    std::uint32_t bytesWritten = 0;
};

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits: how the log names the exact
// package file that was written.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// `time` in UTC, ISO 8601 with milliseconds: "2026-12-14T14:05:09.042Z".
std::string isoUtc(std::chrono::system_clock::time_point time);

// The version of the record that upgradeRecordJson writes.
inline constexpr int kRecordSchema = 2;

// The record as one JSON object on one line, without the newline. Version 2 added "schema",
// "id", "station" and (only when true) "simulated"; the fields of version 1 are unchanged.
std::string upgradeRecordJson(const UpgradeRecord& record);

}  // namespace tarvik::flash
