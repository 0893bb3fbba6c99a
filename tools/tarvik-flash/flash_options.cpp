/*
 * Turns tarvik-flash's argument list into FlashOptions. Each argument is the package path, the
 * "--" that ends options, or an option looked up by name in kOptions; its value comes after "=" or
 * from the next argument, and apply() checks it and stores it. The seen flags, kept by table
 * index, catch repeats. Once every argument is read, the rules that tie options together are
 * checked. The first problem ends the parse, and its text comes back instead of any options.
 */
#include "flash_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "protocol/frames.h"

namespace tarvik::flash {
namespace {

// Fixed text: the limits and defaults it names are not taken from the constants the checks use, so
// they must be kept in step by hand.
constexpr std::string_view kUsage =
    "usage: tarvik-flash [options] [PACKAGE]\n"
    "\n"
    "Upgrades devices with PACKAGE (default: the package beside this program).\n"
    "\n"
    "  --key FILE            key file (default: tarvik.key beside this program)\n"
    "  --password-file FILE  the package's password, first line of FILE (if the package has one;\n"
    "                        otherwise it is asked for on the terminal)\n"
    "  --port PORT           serial: the port as --list shows it, its name, or a device path;\n"
    "                        several times for several ports at once, \"all\" for every port\n"
    "  --speed BAUD          serial: the upgrade speed in bit/s (default 115200)\n"
    "  --wait SECONDS        give up when no upgrade has begun within SECONDS, afresh for each\n"
    "                        device; serial: each port on its own (default: wait)\n"
    "  --repeat              keep upgrading: HID the next device plugged in, serial the next run\n"
    "  --delay SECONDS       serial with --repeat: pause between runs (default 5)\n"
    "  --count N             with --repeat: stop after N successful upgrades\n"
    "  --count-in-settings   count successes in the window's upgrade counter too\n"
    "  --parallel N          HID: upgrade up to N boot loaders at once (1 to 32, default 1)\n"
    "  --only LOCATION       only devices at this USB location (e.g. 1-1.4.2); repeatable\n"
    "  --log FILE            append one JSON line per upgrade to FILE\n"
    "  --station NAME        the station named in each record (default: this computer's name)\n"
    "  --db URL              with --log: send the records to sqlite:PATH or a postgresql:// URL\n"
    "                        (the password from ~/.pgpass or PGPASSFILE, never in the URL)\n"
    "  --db-timeout SECONDS  give the database up as unreachable after SECONDS (default 10)\n"
    "  --db-drain SECONDS    at exit, keep sending for up to SECONDS (default 10)\n"
    "  --list                print the devices and ports that can be upgraded, then exit\n"
    "  --json                print one JSON object per line on stdout for progress and results\n"
    "  --help                print this text\n"
    "\n"
    "Exit status: 0 every requested upgrade succeeded; 1 an upgrade failed (without --repeat) or\n"
    "the wait ran out; 2 a wrong command line, package or key file; 130 interrupted.\n";

// One value per kOptions entry; apply() switches on it to decide how the value is checked and
// stored.
enum class Option {
    Key, PasswordFile, Port, Speed, Wait, Repeat, Delay, Count, CountInSettings, List, Json, Help, Parallel, Only, Log, Station, Db, DbTimeout, DbDrain,
};

struct OptionSpec {
    std::string_view name;
    Option option;
    bool takesValue;
    bool repeatable = false;
};

// The size must equal the number of entries. An entry's index here is also its index in
// parseFlashOptions' seen array.
constexpr std::array<OptionSpec, 19> kOptions{{
    {"--key", Option::Key, true},
    {"--password-file", Option::PasswordFile, true},
    {"--port", Option::Port, true, true},
    {"--speed", Option::Speed, true},
    {"--wait", Option::Wait, true},
    {"--repeat", Option::Repeat, false},
    {"--delay", Option::Delay, true},
    {"--count", Option::Count, true},
    {"--count-in-settings", Option::CountInSettings, false},
    {"--list", Option::List, false},
    {"--json", Option::Json, false},
    {"--help", Option::Help, false},
    {"--parallel", Option::Parallel, true},
    {"--only", Option::Only, true, true},
    {"--log", Option::Log, true},
    {"--station", Option::Station, true},
    {"--db", Option::Db, true},
    {"--db-timeout", Option::DbTimeout, true},
    {"--db-drain", Option::DbDrain, true},
}};

// A decimal number in [low, high] and nothing else: no sign, no blanks, no fraction.
template <typename Number>
std::optional<Number> decimal(std::string_view text, Number low, Number high) {
    Number value{};
    // A sign is refused before parsing because from_chars takes a leading '-' for signed types:
    // "-0" would otherwise pass as 0 for --wait.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports out-of-range on overflow, so "4294967296" fails for a uint32. The end
    // check refuses trailing text such as "5s" or "5 ".
    if (status != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Joins baudRates with ", ": rates 9600 and 115200 would give "9600, 115200".
std::string allowedSpeeds() {
    std::string out;
    for (const std::uint32_t rate : baudRates) {
        out += out.empty() ? "" : ", ";
        out += std::to_string(rate);
    }
    return out;
}

// A result with no options, carrying only the message.
ParsedOptions wrong(std::string message) { return {std::nullopt, std::move(message)}; }

// Stores one option's value; an error text when the value is wrong.
std::optional<std::string> apply(Option option, std::string_view name, const std::string& value, FlashOptions& out) {
    // Returning an error text makes the caller stop the parse, so a value stored before the error
    // is never used.
    switch (option) {
    case Option::Key:
        out.keyFile = value;
        // An empty value comes from "--key=" or an empty next argument.
        return value.empty() ? std::optional<std::string>(std::string(name) + " needs a value") : std::nullopt;
    case Option::PasswordFile:
        out.passwordFile = value;
        return value.empty() ? std::optional<std::string>(std::string(name) + " needs a value") : std::nullopt;
    case Option::Port:
        if (value.empty()) {
            return std::string(name) + " needs a value";
        }
        // Ports are compared as plain text, so one port given once by name and once by path passes
        // this check.
        if (std::find(out.ports.begin(), out.ports.end(), value) != out.ports.end()) {
            return "--port " + value + " is given twice";
        }
        out.ports.push_back(value);
        return std::nullopt;
    case Option::Only:
        if (value.empty()) {
            return std::string(name) + " needs a value";
        }
        // Repeats are kept as given, with no check for duplicates.
        out.only.push_back(value);
        return std::nullopt;
    case Option::Log:
        out.logFile = value;
        return value.empty() ? std::optional<std::string>(std::string(name) + " needs a value") : std::nullopt;
    case Option::Station:
        out.station = value;
        return value.empty() ? std::optional<std::string>(std::string(name) + " needs a value") : std::nullopt;
    case Option::Db:
        out.database = value;
        return value.empty() ? std::optional<std::string>(std::string(name) + " needs a value") : std::nullopt;
    case Option::DbTimeout:
    case Option::DbDrain: {
        // A database timeout must be at least 1 second; a drain of 0 is allowed.
        const auto seconds = decimal<std::int32_t>(value, option == Option::DbTimeout ? 1 : 0, 3600);
        if (!seconds) {
            return std::string(name) + " must be a whole number of seconds from " +
                   (option == Option::DbTimeout ? "1" : "0") + " to 3600";
        }
        (option == Option::DbTimeout ? out.databaseTimeout : out.databaseDrain) = std::chrono::seconds(*seconds);
        return std::nullopt;
    }
    case Option::Parallel: {
        const auto count = decimal<std::uint32_t>(value, 1, kMaxParallel);
        if (!count) {
            return "--parallel must be a whole number from 1 to " + std::to_string(kMaxParallel);
        }
        out.parallel = *count;
        return std::nullopt;
    }
    case Option::Speed: {
        // Any positive 32-bit number parses, but only one listed in baudRates is kept. "abc" and
        // "0" both get the list of allowed speeds.
        const auto rate = decimal<std::uint32_t>(value, 1, std::numeric_limits<std::uint32_t>::max());
        if (!rate || std::find(baudRates.begin(), baudRates.end(), *rate) == baudRates.end()) {
            return "--speed must be one of " + allowedSpeeds();
        }
        out.speed = rate;
        return std::nullopt;
    }
    case Option::Wait: {
        const auto seconds = decimal<std::int32_t>(value, 0, std::numeric_limits<std::int32_t>::max());
        if (!seconds) {
            return "--wait must be a whole number of seconds";
        }
        out.wait = std::chrono::seconds(*seconds);
        return std::nullopt;
    }
    case Option::Delay: {
        const auto seconds = decimal<std::int32_t>(value, 0, kMaxDelaySeconds);
        if (!seconds) {
            return "--delay must be a whole number of seconds from 0 to " + std::to_string(kMaxDelaySeconds);
        }
        // Stored as an optional even when it is 0, so "--delay 0" still counts as given in the
        // --repeat check after the loop.
        out.delaySeconds = seconds;
        return std::nullopt;
    }
    case Option::Count: {
        const auto count = decimal<std::uint32_t>(value, 1, std::numeric_limits<std::uint32_t>::max());
        if (!count) {
            return "--count must be a whole number from 1";
        }
        out.count = count;
        return std::nullopt;
    }
    case Option::Repeat:
        out.repeat = true;
        return std::nullopt;
    case Option::CountInSettings:
        out.countInSettings = true;
        return std::nullopt;
    case Option::List:
        out.list = true;
        return std::nullopt;
    case Option::Json:
        out.json = true;
        return std::nullopt;
    case Option::Help:
        out.help = true;
        return std::nullopt;
    }
    // Reached only for a value outside the switch's cases; it returns no error.
    return std::nullopt;
}

}  // namespace

ParsedOptions parseFlashOptions(std::span<const std::string> args) {
    FlashOptions options;
    std::array<bool, kOptions.size()> seen{};
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only the first "--" ends options: a second one is taken as the package.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is taken as a package path. Anything else beginning with '-' is looked up as
        // an option, so a short form such as "-k" is reported as unknown.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (options.packageFile) {
                return wrong("only one PACKAGE can be given");
            }
            options.packageFile = arg;
            continue;
        }
        // Only the first '=' splits the argument: "--port=a=b" gives the name "--port" and the
        // value "a=b".
        const auto eq = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(0, eq);
        const auto* optionSpec =
            std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionSpec& s) { return s.name == name; });
        if (optionSpec == kOptions.end()) {
            return wrong("unknown option " + std::string(name));
        }
        const auto index = static_cast<std::size_t>(optionSpec - kOptions.begin());
        // Only --port and --only may repeat. A repeat is refused before its value is read.
        if (seen[index] && !optionSpec->repeatable) {
            return wrong(std::string(name) + " is given twice");
        }
        seen[index] = true;
        std::string value;
        if (!optionSpec->takesValue) {
            if (eq != std::string::npos) {
                return wrong(std::string(name) + " takes no value");
            }
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like: "--key --json" makes "--json" the
            // key file.
            value = args[++i];
        } else {
            return wrong(std::string(name) + " needs a value");
        }
        if (auto problem = apply(optionSpec->option, name, value, options)) {
            return wrong(std::move(*problem));
        }
    }
    // Help skips the checks below, so "--help --count 3" succeeds without --repeat.
    if (options.help) {
        return {std::move(options), {}};
    }
    // count and delaySeconds are optionals, so a given value counts even when it would be 0.
    if (options.count && !options.repeat) {
        return wrong("--count needs --repeat");
    }
    if (options.delaySeconds && !options.repeat) {
        return wrong("--delay needs --repeat");
    }
    // wait is an optional, so even "--wait 0" is refused with --list, as is any --parallel value
    // other than 1.
    if (options.list && (options.repeat || options.wait || options.countInSettings || options.logFile ||
                         options.parallel != 1)) {
        return wrong("--list upgrades nothing: it takes no --repeat, --wait, --count-in-settings, --parallel or --log");
    }
    if (options.station && !options.logFile) {
        return wrong("--station names the records of --log: give --log too");
    }
    if (options.database && !options.logFile) {
        return wrong("--db sends the records of --log, which keeps them until the database has them: give --log too");
    }
    // Looks at the seen flags rather than the stored durations, which cannot show whether the
    // option was given.
    const auto seenOption = [&](Option option) {
        for (std::size_t i = 0; i < kOptions.size(); ++i) {
            if (kOptions[i].option == option && seen[i]) {
                return true;
            }
        }
        return false;
    };
    if (!options.database && (seenOption(Option::DbTimeout) || seenOption(Option::DbDrain))) {
        return wrong("--db-timeout and --db-drain need --db");
    }
    // "all" may only stand alone: "--port all --port X" is refused, and "--port all" by itself
    // passes.
    if (options.ports.size() > 1 && std::find(options.ports.begin(), options.ports.end(), kAllPorts) != options.ports.end()) {
        return wrong("--port all takes every port: give no other --port");
    }
    return {std::move(options), {}};
}

// The same text kUsage holds, for the caller to print for --help or after an error.
std::string_view flashUsage() { return kUsage; }

}  // namespace tarvik::flash
