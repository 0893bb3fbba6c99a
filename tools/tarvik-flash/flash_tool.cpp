#include "flash_tool.h"

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/executable_path.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "event_loop.h"
#include "flash_options.h"
#include "flash_session.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "log_file.h"
#include "output_text.h"
#include "package/key_file.h"
#include "package/package.h"
#include "password_prompt.h"
#include "records/record_id.h"
#ifdef TARVIK_RECORD_STORE
#include "records/shipper.h"
#include "records/store.h"
#endif
#include "sim/demo_devices.h"
#include "sim/sim_platform.h"
#include "upgrade_record.h"

namespace tarvik::flash {
namespace {

constexpr const char* kExtraPortsVariable = "TARVIK_EXTRA_PORTS";
constexpr std::size_t kMaxPasswordBytes = 4096;

struct Failure {
    int status;
    std::string message;
};

bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The port in the form the port list shows ("<description> (<name>)"), which is what the serial
// device object opens. A path other than /dev/<name> is opened through the list of extra ports,
// as the user named it on the command line.
std::optional<std::string> portTextFor(const std::string& port, std::string& error) {
    if (hasControlCharacter(port)) {
        error = "--port holds a control character";
        return std::nullopt;
    }
    if (port.find('(') != std::string::npos) {
        return port;
    }
    if (port.find(')') != std::string::npos) {
        error = "--port " + port + " is neither a listed port nor a port name";
        return std::nullopt;
    }
    if (!port.starts_with('/')) {
        return "(" + port + ")";
    }
    constexpr std::string_view kDevices = "/dev/";
    const std::string_view rest = std::string_view(port).substr(port.starts_with(kDevices) ? kDevices.size() : 0);
    if (port.starts_with(kDevices) && !rest.empty() && rest.find('/') == std::string_view::npos) {
        return "(" + std::string(rest) + ")";
    }
    if (port.find(':') != std::string::npos) {
        error = "--port " + port + ": a port path cannot hold ':'";
        return std::nullopt;
    }
    const char* listed = std::getenv(kExtraPortsVariable);
    const std::string ports = listed != nullptr && *listed != '\0' ? std::string(listed) + ":" + port : port;
#ifdef _WIN32
    const bool stored = ::_putenv_s(kExtraPortsVariable, ports.c_str()) == 0;
#else
    const bool stored = ::setenv(kExtraPortsVariable, ports.c_str(), 1) == 0;
#endif
    if (!stored) {
        error = "--port " + port + " cannot be used";
        return std::nullopt;
    }
    return "(" + port + ")";
}

std::string hex4(std::uint16_t value) { return text::hexDigits(value, 4); }

std::string describePackage(const PackageInfo& package) {
    std::string out = "\"" + text::terminalSafe(package.title) + "\"";
    if (!package.chipName.empty()) {
        out += " for " + text::terminalSafe(package.chipName);
    }
    if (package.linkMode == 1) {
        out += ": serial, application at " + std::to_string(package.serialBaudRate) + " bit/s";
    } else {
        out += ": USB HID " + hex4(package.vendorId) + ":" + hex4(package.productId);
    }
    out += ", " + std::to_string(package.imageSize) + " bytes, checksum 0x" + hex4(package.checksum);
    return out;
}

// The package's password, for a package that has one: read from --password-file, or asked for on
// the terminal. Like the window, nothing is upgraded without it.
std::optional<Failure> checkPassword(const PackageInfo& package, const FlashOptions& options, EventLoop& loop,
                                     const Terminals& terminals, std::ostream& err) {
    if (package.hasPassword == 0) {
        return std::nullopt;
    }
    std::string typed;
    if (options.passwordFile) {
        std::vector<std::uint8_t> bytes;
        const auto result = files::readFileCapped(files::pathFromUtf8(*options.passwordFile), kMaxPasswordBytes, bytes);
        if (result != files::FileResult::Ok) {
            return Failure{kExitUsage, "password file " + *options.passwordFile + " " + files::describe(result)};
        }
        typed.assign(bytes.begin(), bytes.end());
        typed = typed.substr(0, typed.find('\n'));
        if (typed.ends_with('\r')) {
            typed.pop_back();
        }
    } else if (terminals.input) {
        std::optional<std::string> line = readHiddenLine(loop, err, kMaxPasswordBytes);
        if (!line) {
            return loop.interrupted() ? Failure{kExitInterrupted, "interrupted"}
                                      : Failure{kExitUsage, "no password given"};
        }
        typed = std::move(*line);
    } else {
        return Failure{kExitUsage, "the package asks for a password: give it with --password-file FILE"};
    }
    std::u16string units;
    if (!text::utf8ToUtf16(typed, units) || units != package.password) {
        return Failure{kExitUsage, "wrong password"};
    }
    return std::nullopt;
}

void listDevices(const PackageInfo& package, bool json, std::ostream& out) {
    HidPathList application;
    HidPathList bootLoader;
    std::vector<std::string> ports;
    // A serial package names no USB ids to look for.
    const bool hidPackage = package.linkMode != 1;
    if (hidPackage) {
        WinHidDevice::FindByCollection(application, package.vendorId, package.productId, RunControl::kAppInterface,
                                       RunControl::kAppCollection);
    }
    WinHidDevice::FindByIds(bootLoader, RunControl::kBootVendorId, RunControl::kBootProductId);
    UsartDevice::ListPorts(ports);
    if (json) {
        for (const auto& path : application) {
            out << "{\"event\":\"device\",\"link\":\"hid\",\"mode\":\"application\",\"path\":" << text::jsonQuoted(path)
                << "}\n";
        }
        for (const auto& path : bootLoader) {
            out << "{\"event\":\"device\",\"link\":\"hid\",\"mode\":\"boot-loader\",\"path\":" << text::jsonQuoted(path)
                << "}\n";
        }
        for (const auto& port : ports) {
            out << "{\"event\":\"device\",\"link\":\"serial\",\"port\":" << text::jsonQuoted(port) << "}\n";
        }
        out << std::flush;
        return;
    }
    const auto section = [&](const std::string& heading, const std::vector<std::string>& entries) {
        out << heading << ":\n";
        for (const auto& entry : entries) {
            out << "  " << text::terminalSafe(entry) << '\n';
        }
        if (entries.empty()) {
            out << "  (none)\n";
        }
    };
    if (hidPackage) {
        section("HID devices in application mode (" + hex4(package.vendorId) + ":" + hex4(package.productId) + ")",
                application);
    }
    section("HID boot loaders (" + hex4(RunControl::kBootVendorId) + ":" + hex4(RunControl::kBootProductId) + ")",
            bootLoader);
    section("Serial ports", ports);
    out << std::flush;
}

std::optional<Failure> checkLinkOptions(const PackageInfo& package, const FlashOptions& options) {
    if (package.linkMode != 1) {
        if (!options.ports.empty() || options.speed || options.delaySeconds) {
            return Failure{kExitUsage, "--port, --speed and --delay are for serial packages; this one is for USB HID"};
        }
        return std::nullopt;
    }
    if (!options.list && options.ports.empty()) {
        return Failure{kExitUsage, "a serial package needs --port PORT (see --list)"};
    }
    if (options.parallel != 1) {
        return Failure{kExitUsage, "--parallel is for USB HID; a serial package upgrades each --port at once"};
    }
    return std::nullopt;
}

bool atAllowedLocation(const FlashOptions& options, const std::string& location) {
    return options.only.empty() || std::find(options.only.begin(), options.only.end(), location) != options.only.end();
}

// The ports to upgrade through, in the form the port list shows: those named, or with --port all
// every port that can be opened now; with --only, only those at the locations given.
std::optional<std::vector<std::string>> sessionPorts(const FlashOptions& options,
                                                     const std::vector<std::string>& portTexts, Failure& failure) {
    std::vector<std::string> out;
    if (options.ports.front() == kAllPorts) {
        std::vector<std::string> listed;
        UsartDevice::ListPorts(listed);
        for (const std::string& text : listed) {
            if (atAllowedLocation(options, UsartDevice::Identify(text).location)) {
                out.push_back(text);
            }
        }
        if (out.empty()) {
            failure = {kExitFailed, options.only.empty() ? "--port all: no serial port can be opened"
                                                         : "--port all: no serial port at the --only locations"};
            return std::nullopt;
        }
        return out;
    }
    for (std::size_t i = 0; i < portTexts.size(); ++i) {
        if (!atAllowedLocation(options, UsartDevice::Identify(portTexts[i]).location)) {
            failure = {kExitUsage, "--port " + options.ports[i] + " is at none of the --only locations"};
            return std::nullopt;
        }
    }
    return portTexts;
}

#ifdef TARVIK_RECORD_STORE
// The log, and after each line that is on the disk a word to the shipper that sends it on.
class ShippedLogFile final : public LogFile {
public:
    ShippedLogFile(std::unique_ptr<LogFile> innerIn, records::Shipper& shipperIn)
        : inner(std::move(innerIn)), shipper(shipperIn) {}

    bool append(std::string_view line) override {
        const bool written = inner->append(line);
        if (written) {
            shipper.poke();
        }
        return written;
    }

private:
    std::unique_ptr<LogFile> inner;
    records::Shipper& shipper;
};

// Where the shipper's lines go: through the event loop while the session draws on the terminal,
// straight to stderr once it has ended.
struct ShipperVoice {
    std::mutex mutex;
    EventLoop* loop = nullptr;
    std::ostream& err;

    void say(const std::string& line) {
        const std::string text = "tarvik-flash: " + text::terminalSafe(line) + "\n";
        std::lock_guard lock(mutex);
        if (loop != nullptr) {
            loop->post([this, text] { err << text << std::flush; });
        } else {
            err << text << std::flush;
        }
    }
};
#endif

}  // namespace

int runFlashTool(std::span<const std::string> args, std::ostream& out, std::ostream& err, Terminals terminals) {
    // A message names files, ports and options as given, and the package and key file reasons
    // name files: all of it is shown escaped.
    const auto fail = [&](const Failure& failure) {
        err << "tarvik-flash: " << text::terminalSafe(failure.message) << '\n';
        return failure.status;
    };
    ParsedOptions parsed = parseFlashOptions(args);
    if (!parsed.options) {
        err << "tarvik-flash: " << text::terminalSafe(parsed.error) << "\nTry 'tarvik-flash --help'.\n";
        return kExitUsage;
    }
    const FlashOptions options = std::move(*parsed.options);
    if (options.help) {
        out << flashUsage();
        return kExitOk;
    }
    if (options.database) {
#ifdef TARVIK_RECORD_STORE
        if (const auto problem = records::storeUrlProblem(*options.database)) {
            return fail({kExitUsage, "--db: " + *problem});
        }
#else
        return fail({kExitUsage, "--db: this build has no record store"});
#endif
    }
    // Before anything starts a thread: a port path goes into the environment.
    std::vector<std::string> portTexts;
    for (const std::string& port : options.ports) {
        if (port == kAllPorts) {
            continue;
        }
        std::string error;
        const std::optional<std::string> text = portTextFor(port, error);
        if (!text) {
            return fail({kExitUsage, error});
        }
        portTexts.push_back(*text);
    }
    EventLoop loop;
    if (!loop.ok()) {
        return fail({kExitFailed, "cannot set up signal handling"});
    }

    const std::filesystem::path here = files::executableDirectory();
    // Without it the key and package would be looked for in the working directory instead.
    if (here.empty() && (!options.keyFile || !options.packageFile)) {
        return fail({kExitUsage, "cannot tell where this program lies: give --key FILE and PACKAGE"});
    }
    const std::filesystem::path keyPath = options.keyFile ? files::pathFromUtf8(*options.keyFile) : here / kKeyFileName;
    std::string error;
    const std::optional<InstallationKey> key = loadKeyFile(keyPath, error);
    if (!key) {
        return fail({kExitUsage, error});
    }
    PackageInfo package;
    // The log names and hashes the bytes that were checked and are sent, never the file read again.
    PackageFileBytes packageRead;
    PackageFileBytes* const keepRead = options.logFile ? &packageRead : nullptr;
    const bool loaded = options.packageFile
                            ? loadPackageFile(files::pathFromUtf8(*options.packageFile), *key, package, &error, keepRead)
                            : loadPackage(here, *key, package, &error, keepRead);
    if (!loaded) {
        return fail({kExitUsage, error});
    }
    RecordFacts facts;
    if (keepRead != nullptr) {
        facts = {files::utf8Path(packageRead.file.filename()), sha256Hex(packageRead.bytes),
                 options.station.value_or(records::hostName()), sim::onSimulatedPlatform()};
        packageRead = {};
    }
    if (const auto problem = checkLinkOptions(package, options)) {
        return fail(*problem);
    }
    if (!options.list) {
        if (const auto problem = checkPassword(package, options, loop, terminals, err)) {
            return fail(*problem);
        }
    }
    if (sim::onSimulatedPlatform() && !plugSimulatedDevices(package, *key, &error)) {
        return fail({kExitUsage, error});
    }
    if (options.list) {
        listDevices(package, options.json, out);
        return kExitOk;
    }

    SessionDevices devices{{&WinHidDevice::Instance()}, {&UsartDevice::Instance()}};
    std::vector<std::unique_ptr<WinHidDevice>> moreHid;
    std::vector<std::unique_ptr<UsartDevice>> moreSerial;
    if (package.linkMode == 1) {
        Failure failure{};
        const auto ports = sessionPorts(options, portTexts, failure);
        if (!ports) {
            return fail(failure);
        }
        portTexts = *ports;
        while (devices.serial.size() < portTexts.size()) {
            moreSerial.push_back(UsartDevice::Create());
            devices.serial.push_back(moreSerial.back().get());
        }
    } else {
        while (devices.hid.size() < options.parallel) {
            moreHid.push_back(WinHidDevice::Create());
            devices.hid.push_back(moreHid.back().get());
        }
    }
    std::unique_ptr<LogFile> log;
    if (options.logFile) {
        log = openLogFile(*options.logFile, error);
        if (!log) {
            return fail({kExitUsage, "cannot open the upgrade log " + *options.logFile + ": " + error});
        }
    }

    Output output{out, err, terminals.error && !(options.json && terminals.output), options.json};
    if (sim::onSimulatedPlatform()) {
        // Said even with --json (on stderr, which scripts keep apart): an upgrade that "passed" here
        // reached no hardware, and whoever reads the output must not take it for one that did.
        err << "tarvik-flash: TARVIK_PLATFORM=sim: simulated devices, no hardware is upgraded"
            << (options.logFile ? ", and every record is marked simulated" : "") << '\n';
    }
    if (!options.json) {
        err << describePackage(package) << '\n';
        for (const std::string& port : portTexts) {
            err << "upgrading through " << text::terminalSafe(port.starts_with('(') ? port.substr(1, port.size() - 2) : port)
                << " at " << options.speed.value_or(kDefaultSpeed) << " bit/s\n";
        }
        err << std::flush;
    }
#ifdef TARVIK_RECORD_STORE
    ShipperVoice voice{{}, &loop, err};
    std::unique_ptr<records::Shipper> shipper;
    if (options.database) {
        shipper = std::make_unique<records::Shipper>(*options.database, files::pathFromUtf8(*options.logFile), facts.station,
                                                     records::StoreOptions{options.databaseTimeout},
                                                     [&voice](const std::string& line) { voice.say(line); });
        log = std::make_unique<ShippedLogFile>(std::move(log), *shipper);
        // Whatever the log held before this run goes too.
        shipper->poke();
    }
#endif
    FlashSession session(loop, options, package, HandshakeKey{key->handshakeMultiplier, key->handshakeAddend},
                         portTexts, output, devices, std::move(facts), log.get());
    const int status = session.run();
#ifdef TARVIK_RECORD_STORE
    if (shipper) {
        {
            std::lock_guard lock(voice.mutex);
            voice.loop = nullptr;
        }
        loop.wait(EventLoop::Clock::now());
        // The exit status still describes the upgrades: the records that could not be sent
        // are safe in the log.
        const std::size_t left = shipper->finish(options.databaseDrain);
        if (left != 0) {
            voice.say("records: " + std::to_string(left) + " not in the database yet; they stay in " +
                      *options.logFile + " (tarvik-line push sends them)");
        }
    }
#endif
    return status;
}

}  // namespace tarvik::flash
