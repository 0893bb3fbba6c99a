// tarvik-conform: drives a device's boot loader through the protocol's cases (docs/protocol.md,
// section 7) and says which it passes. Usage in docs/conform.md.
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "package/key_file.h"
#include "package/package.h"
#include "serial_kit.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvik-conform --port PORT --key FILE --package FILE [--speeds LIST] [--json]\n"
    "Drives the serial boot loader behind PORT through the cases of docs/protocol.md.\n"
    "--speeds is a comma-separated list of rates of the speed table (default: all).\n"
    "Exit status: 0 every required case passed, 1 a required case failed,\n"
    "2 bad usage or input, 3 no device found.\n";

int usage(const std::string& message) {
    std::cerr << "tarvik-conform: " << message << "\n\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvik;
    std::map<std::string, std::string> options;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--json") {
            json = true;
            continue;
        }
        if (arg != "--port" && arg != "--key" && arg != "--package" && arg != "--speeds") return usage("unknown option " + arg);
        if (i + 1 >= argc) return usage(arg + " needs a value");
        if (options.contains(arg)) return usage(arg + " is given twice");
        options[arg] = argv[++i];
    }
    for (const char* required : {"--port", "--key", "--package"}) {
        if (!options.contains(required)) return usage(std::string(required) + " is required");
    }

    conform::SerialTarget target;
    target.port = options["--port"];
    if (options.contains("--speeds")) {
        std::stringstream list(options["--speeds"]);
        for (std::string item; std::getline(list, item, ',');) {
            bool known = false;
            for (const std::uint32_t rate : conform::kSpeeds) {
                if (item == std::to_string(rate)) {
                    target.speeds.push_back(rate);
                    known = true;
                }
            }
            if (!known) return usage("--speeds: " + item + " is not a rate of the speed table");
        }
    } else {
        target.speeds.assign(std::begin(conform::kSpeeds), std::end(conform::kSpeeds));
    }

    std::string error;
    auto key = loadKeyFile(options["--key"], error);
    if (!key) {
        std::cerr << "tarvik-conform: " << error << "\n";
        return 2;
    }
    // The kit tests a device, it does not install anything a user relies on: the package is the
    // vendor's own test input, whoever signed it.
    key->signaturePublicKeys.clear();
    PackageInfo info;
    if (!loadPackageFile(options["--package"], *key, info, &error)) {
        std::cerr << "tarvik-conform: " << error << "\n";
        return 2;
    }
    if (info.linkMode != 1) {
        std::cerr << "tarvik-conform: " << options["--package"] << " is a HID package; the serial cases need a serial one\n";
        return 2;
    }
    if (info.image.size() < 8 || info.serialBaudRate == 0) {
        std::cerr << "tarvik-conform: " << options["--package"] << " holds no segment to write\n";
        return 2;
    }
    target.multiplier = key->handshakeMultiplier;
    target.addend = key->handshakeAddend;
    target.appRate = info.serialBaudRate;
    target.address = static_cast<std::uint32_t>(info.image[0] << 24 | info.image[1] << 16 | info.image[2] << 8 | info.image[3]);
    target.image = info.image;

    conform::Report report(std::cout, json);
    const int status = conform::runSerialKit(target, report);
    if (status == 3) std::cerr << "tarvik-conform: no device answered on " << target.port << "\n";
    return status;
}
