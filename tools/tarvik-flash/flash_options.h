#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::flash {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // an upgrade failed (without --repeat), or the wait ran out
inline constexpr int kExitUsage = 2;        // the command line, the package or the key file is wrong
inline constexpr int kExitInterrupted = 130;

inline constexpr std::uint32_t kDefaultSpeed = 115200;
inline constexpr std::int32_t kDefaultDelaySeconds = 5;
// The run control counts the delay in 32-bit milliseconds; a day is more than a line ever waits.
inline constexpr std::int32_t kMaxDelaySeconds = 86400;
// HID boot loaders upgraded at once with --parallel.
inline constexpr std::uint32_t kMaxParallel = 32;
// --port all: every port that can be opened when the tool starts.
inline constexpr std::string_view kAllPorts = "all";

struct FlashOptions {
    std::optional<std::string> packageFile;  // empty: the package beside the executable
    std::optional<std::string> keyFile;      // empty: the key file beside the executable
    std::optional<std::string> passwordFile;
    std::vector<std::string> ports;  // --port, each given once; "all" alone
    std::uint32_t parallel = 1;
    std::vector<std::string> only;  // USB locations
    std::optional<std::string> logFile;
    std::optional<std::string> station;  // empty: the host name
    std::optional<std::string> database;  // --db URL: the store the log's records are sent to
    std::chrono::seconds databaseTimeout{10};
    std::chrono::seconds databaseDrain{10};
    std::optional<std::uint32_t> speed;  // one of baudRates
    std::optional<std::chrono::seconds> wait;
    bool repeat = false;
    std::optional<std::uint32_t> count;
    std::optional<std::int32_t> delaySeconds;
    bool list = false;
    bool json = false;
    bool countInSettings = false;
    bool help = false;
};

struct ParsedOptions {
    std::optional<FlashOptions> options;  // empty when the command line is wrong
    std::string error;                    // one line saying what is wrong
};

// Options may come in any order, as "--name value" or "--name=value"; "--" ends them. Checks
// everything that does not depend on the package.
ParsedOptions parseFlashOptions(std::span<const std::string> args);

// The usage text printed for --help.
std::string_view flashUsage();

}  // namespace tarvik::flash
