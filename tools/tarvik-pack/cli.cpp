/*
 * Command-line front end of the package tool: runPackTool picks a command by the first argument,
 * and each command parses its options with parseOptions into a name-to-value map and a list of
 * positional arguments. Every step returns an Outcome, which is empty on success or a Problem with
 * an exit status and a one-line message. The first Problem ends the command, and runPackTool
 * prints it, adding the usage text for usage problems. build turns raw files and Intel HEX files
 * into segments, then serialises, enciphers and writes a package through a .partial file that is
 * renamed into place. inspect, sign, keygen and device-header read packages or write keys,
 * signatures and a C header.
 */
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regular_file.h"
#include "base/utf8_path.h"
#include "image.h"
#include "inspect.h"
#include "intel_hex.h"
#include "package/key_file.h"
#include "package/package.h"
#include "package/tea.h"
#include "package_writer.h"
#include "signing_key.h"
#include "text.h"

namespace tarvik::pack {
namespace {

// Caps both a whole package and any raw segment file read for one.
constexpr std::size_t kMaxPackageSize = std::size_t{64} * 1024 * 1024;
// Intel HEX spends a little under three characters per data byte.
constexpr std::size_t kMaxHexFileSize = 4 * kMaxPackageSize;
// The HID boot loader is told a segment's length in 16 bits.
constexpr std::size_t kMaxHidSegment = 0xFFFF;

// Printed on out for help, and on err after a usage problem or an empty command line.
constexpr std::string_view kUsage =
    "usage: tarvik-pack build --key FILE -o OUT.gini [--title T] [--chip C] [--password P]\n"
    "                         (--hid VID:PID | --serial BAUD) [--align N]\n"
    "                         [--image-size N] [--checksum N]\n"
    "                         [--signing-key NAME.secret] SEGMENT...\n"
    "       tarvik-pack inspect --key FILE [--json] [--show-password] PACKAGE\n"
    "       tarvik-pack keygen -o NAME\n"
    "       tarvik-pack sign --signing-key NAME.secret PACKAGE\n"
    "       tarvik-pack device-header --key FILE -o OUT.h PACKAGE\n"
    "\n"
    "A SEGMENT is ADDRESS:FILE (the file's bytes, loaded at the hexadecimal ADDRESS)\n"
    "or the path of an Intel HEX file. VID and PID are hexadecimal; --align pads each\n"
    "segment with 0xFF to a multiple of N bytes (default 64 for --hid, 1 for --serial).\n"
    "keygen writes a signing key pair, NAME.secret and NAME.public; sign and build\n"
    "--signing-key write the package's signature beside it as PACKAGE.sig.\n"
    "A letter, a colon and a slash or backslash start a path (C:\\fw\\app.hex), so a\n"
    "one-digit address before such a file takes a leading zero (0A:/fw/app.bin).\n"
    "device-header writes the reference boot loader's installation values (the\n"
    "handshake numbers, the link, the ids and the rate) as a C header; it never\n"
    "holds the package key or the tail mask, which a device does not need.\n";

// What stops a command: the exit status and a one-line message.
struct Problem {
    // A problem built without usage() exits with the failure status.
    int status = kExitFailure;
    std::string message;
};
using Outcome = std::optional<Problem>;  // empty: the step succeeded

Problem usage(std::string message) { return {kExitUsage, std::move(message)}; }
Problem failure(std::string message) { return {kExitFailure, std::move(message)}; }

// takesValue decides whether parseOptions reads a value for the option or refuses one.
struct OptionSpec {
    std::string_view name;
    bool takesValue;
};

using Options = std::map<std::string, std::string, std::less<>>;

// Options may come in any order and as "--name value" or "--name=value"; "--" ends them.
Outcome parseOptions(std::span<const std::string> args, std::span<const OptionSpec> specs, Options& options,
                     std::vector<std::string>& positional) {
    // Positional arguments may sit between options, and each keeps its order in the list.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // Anything not starting with '-' is positional, and so is a lone "-".
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        // Only the first '=' splits, so --title=a=b gives --title the value a=b; single-dash names
        // such as -o are looked up the same way.
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const auto optionSpec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
        if (optionSpec == specs.end()) return usage("unknown option " + name);
        // A repeated option is refused, not overridden, whichever form each use takes.
        if (options.contains(name)) return usage(name + " is given twice");
        if (!optionSpec->takesValue) {
            if (eq != std::string::npos) return usage(name + " takes no value");
            // A flag is stored with an empty value, so callers test for it with contains.
            options[name] = "";
        } else if (eq != std::string::npos) {
            options[name] = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument becomes the value even when it starts with '-', so --title --json
            // sets the title to "--json".
            options[name] = args[++i];
        } else {
            return usage(name + " needs a value");
        }
    }
    return std::nullopt;
}

// Parses the whole text as an unsigned number in the given base, returning nothing on any leftover
// character, sign, overflow, or value above max.
std::optional<std::uint64_t> parseNumber(std::string_view text, int base, std::uint64_t max) {
    // A 0x prefix is dropped only in base 16 and only when digits follow; "0x" alone stays and
    // fails because the x is not consumed.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Text longer than 20 characters is refused before parsing, even when it is only leading
    // zeros.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first non-digit, so "12ab" in base 10 ends early and is refused; a
    // value beyond 64 bits sets ec.
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Decimal, or hexadecimal after "0x".
std::optional<std::uint64_t> parseDecOrHex(std::string_view text, std::uint64_t max) {
    // "0x40" and "64" both give 64, while "040" is read as decimal 40.
    if (text.starts_with("0x") || text.starts_with("0X")) return parseNumber(text, 16, max);
    return parseNumber(text, 10, max);
}

Outcome textOption(const Options& options, const std::string& name, std::u16string& text) {
    // Clearing first means an absent option leaves the field empty, which is not an error.
    text.clear();
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    if (!utf8ToUtf16(it->second, text)) return usage(name + " is not valid UTF-8");
    // The limit counts UTF-16 code units, so a character outside the Basic Multilingual Plane uses
    // two.
    if (text.size() > kMaxTextUnits)
        return usage(name + " is " + std::to_string(text.size()) + " UTF-16 code units long; a package holds at most " +
                     std::to_string(kMaxTextUnits));
    return std::nullopt;
}

Outcome loadKey(const Options& options, InstallationKey& key) {
    const auto it = options.find("--key");
    // --key has no default, so build, inspect and device-header stop here without it.
    if (it == options.end()) return usage("--key FILE is required");
    std::string error;
    auto loaded = loadKeyFile(files::pathFromUtf8(it->second), error);
    if (!loaded) return failure(error);
    key = *loaded;
    return std::nullopt;
}

Outcome readInput(const std::string& path, std::size_t maxSize, std::vector<std::uint8_t>& bytes) {
    const auto result = files::readFileCapped(files::pathFromUtf8(path), maxSize, bytes);
    // The limit is reported in MiB by shifting right 20 bits: 64 for segment files and packages,
    // 256 for HEX files.
    if (result == files::FileResult::TooLarge)
        return failure(path + " is too large (more than " + std::to_string(maxSize >> 20) + " MiB)");
    if (result != files::FileResult::Ok) return failure(path + " " + files::describe(result));
    return std::nullopt;
}

// A drive letter, a colon and a slash or backslash ("C:\fw\app.hex", "d:/fw/app.hex"): a path
// on Windows, never a one-digit address before a file.
bool startsWithDrive(std::string_view arg) {
    // Only a letter counts as a drive, so "0A:/fw/app.bin" starts with a digit and is an address,
    // while "A:/fw/app.bin" is a path.
    return arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) != 0 && arg[1] == ':' &&
           (arg[2] == '\\' || arg[2] == '/');
}

// "ADDRESS:FILE" when the text before the first ':' is a hexadecimal address; anything else
// names an Intel HEX file.
Outcome addSegments(const std::string& arg, std::vector<Segment>& segments) {
    const auto colon = arg.find(':');
    // A colon at position 0, a drive path, or non-hexadecimal text before the colon sends the
    // argument to the Intel HEX branch. So "8000:app.bin" is a raw file at 0x8000, while
    // "build:app.hex" is read whole as a HEX file name.
    if (colon != std::string::npos && colon > 0 && !startsWithDrive(arg)) {
        // Addresses up to 0xFFFFFFFF fit the segment's 32-bit address.
        if (const auto address = parseNumber(std::string_view(arg).substr(0, colon), 16, 0xFFFFFFFF)) {
            // Everything after the first colon is the file, so the file name may itself contain
            // colons.
            Segment segment{static_cast<std::uint32_t>(*address), {}, arg.substr(colon + 1)};
            if (segment.origin.empty()) return usage("segment " + arg + " names no file");
            // A raw file is capped at the package limit because all its bytes go into the package.
            if (auto p = readInput(segment.origin, kMaxPackageSize, segment.data)) return p;
            segments.push_back(std::move(segment));
            return std::nullopt;
        }
    }
    std::vector<std::uint8_t> bytes;
    // A HEX file may be up to four times the package cap, since its text is larger than the data
    // it describes.
    if (auto p = readInput(arg, kMaxHexFileSize, bytes)) return p;
    std::vector<Segment> fromHex;
    std::string error;
    if (!parseIntelHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), arg, fromHex,
                       error)) {
        // Intel HEX records begin with ':', so a failed parse of a file starting with anything
        // else gets the ADDRESS:FILE hint.
        if (!bytes.empty() && bytes[0] != ':') error += " (a raw binary file is given as ADDRESS:FILE)";
        return failure(error);
    }
    // A HEX file that parses but holds no data record would add nothing, so it is refused.
    if (fromHex.empty()) return failure(arg + ": no data records");
    // The HEX file's segments are moved in after those from earlier arguments, in the parser's
    // order.
    segments.insert(segments.end(), std::make_move_iterator(fromHex.begin()), std::make_move_iterator(fromHex.end()));
    return std::nullopt;
}

// Written beside the target and renamed over it, so a failure never leaves half a package where
// the tool would find it.
Outcome writeFileReplacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // The temporary file is the target's full name with .partial appended, so it lands in the same
    // directory as the target.
    std::filesystem::path partial = path;
    partial += ".partial";
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    std::error_code ec;
    // The stream's state after close reflects any open, write or close failure, and rename runs
    // only when none happened.
    if (file) std::filesystem::rename(partial, path, ec);
    if (!file || ec) {
        // The partial file is removed on any failure; an error from the removal itself is ignored,
        // and the reported failure is the write's.
        std::filesystem::remove(partial, ec);
        return failure("cannot write " + files::utf8Path(path));
    }
    return std::nullopt;
}

Outcome loadSigningKey(const std::string& file, SigningKey& key) {
    std::string error;
    if (!key.load(files::pathFromUtf8(file), error)) return failure(error);
    return std::nullopt;
}

// Signs the package's bytes as they are stored and writes the signature beside the package.
Outcome writeSignature(const std::filesystem::path& package, std::span<const std::uint8_t> bytes,
                       const SigningKey& key) {
    // The signature covers exactly the bytes passed in, which build and sign give as the stored,
    // enciphered package.
    const PackageSignature signature = key.sign(bytes);
    return writeFileReplacing(signatureFileFor(package), signature);
}

// Reads the build command's options into `info` and `align`, everything but the image.
Outcome readBuildOptions(const Options& options, PackageInfo& info, std::uint32_t& align,
                         std::optional<std::uint32_t>& imageSize, std::optional<std::uint16_t>& checksum) {
    // The options are checked in a fixed order, and the first problem found is the one reported.
    if (!options.contains("-o")) return usage("-o OUT.gini is required");
    // Equal answers mean both or neither were given.
    if (options.contains("--hid") == options.contains("--serial"))
        return usage("give exactly one of --hid VID:PID and --serial BAUD");
    if (auto p = textOption(options, "--title", info.title)) return p;
    if (auto p = textOption(options, "--chip", info.chipName)) return p;
    if (options.contains("--password")) {
        // hasPassword is set before the password text is checked; an invalid password ends the
        // command anyway.
        info.hasPassword = 1;
        if (auto p = textOption(options, "--password", info.password)) return p;
    }
    if (const auto hid = options.find("--hid"); hid != options.end()) {
        const std::string_view ids = hid->second;
        const auto colon = ids.find(':');
        // Without a colon, substr(0, npos) is the whole text, so "1234" parses as vid but leaves
        // pid empty and is refused. "1234:5678" gives vendor 0x1234 and product 0x5678, and each
        // side may also carry 0x.
        const auto vid = parseNumber(ids.substr(0, colon), 16, 0xFFFF);
        const auto pid =
            colon == std::string_view::npos ? std::nullopt : parseNumber(ids.substr(colon + 1), 16, 0xFFFF);
        if (!vid || !pid) return usage("--hid needs VID:PID, two hexadecimal 16-bit ids such as 1234:5678");
        // linkMode 0 is set for --hid and 1 for --serial; deviceHeader writes the serial link only
        // for 1.
        info.linkMode = 0;
        info.vendorId = static_cast<std::uint16_t>(*vid);
        info.productId = static_cast<std::uint16_t>(*pid);
    } else {
        // options.at cannot throw here, because with --hid absent the check above requires
        // --serial.
        const auto baud = parseNumber(options.at("--serial"), 10, 0xFFFFFFFF);
        if (!baud || *baud == 0) return usage("--serial needs the application's baud rate, such as 115200");
        info.linkMode = 1;
        info.serialBaudRate = static_cast<std::uint32_t>(*baud);
    }
    // The default alignment depends on the link, so it is set only once the link is known; --align
    // then overrides it with 1 to 65536.
    align = info.linkMode == 0 ? 64 : 1;
    if (const auto it = options.find("--align"); it != options.end()) {
        const auto n = parseNumber(it->second, 10, 65536);
        if (!n || *n == 0) return usage("--align needs a number of bytes from 1 to 65536");
        align = static_cast<std::uint32_t>(*n);
    }
    if (const auto it = options.find("--image-size"); it != options.end()) {
        const auto n = parseDecOrHex(it->second, 0xFFFFFFFF);
        // It is the progress total of the upgrade; 0 gives the bar no scale.
        if (!n || *n == 0) return usage("--image-size needs a 32-bit number of at least 1");
        imageSize = static_cast<std::uint32_t>(*n);
    }
    if (const auto it = options.find("--checksum"); it != options.end()) {
        const auto n = parseDecOrHex(it->second, 0xFFFF);
        // Any value from 0 to 0xFFFF is accepted, 0 included, unlike --image-size.
        if (!n) return usage("--checksum needs a 16-bit number");
        checksum = static_cast<std::uint16_t>(*n);
    }
    return std::nullopt;
}

Outcome build(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    // Every build option takes a value, so none of them is a flag.
    static constexpr OptionSpec specs[] = {
        {"--key", true}, {"-o", true},       {"--title", true}, {"--chip", true},       {"--password", true},
        {"--hid", true}, {"--serial", true}, {"--align", true}, {"--image-size", true}, {"--checksum", true},
        {"--signing-key", true}};
    Options options;
    std::vector<std::string> inputs;
    // Everything that is not an option is a SEGMENT, kept in command-line order.
    if (auto p = parseOptions(args, specs, options, inputs)) return p;
    PackageInfo info;
    std::uint32_t align = 1;
    std::optional<std::uint32_t> imageSize;
    std::optional<std::uint16_t> checksum;
    if (auto p = readBuildOptions(options, info, align, imageSize, checksum)) return p;
    if (inputs.empty()) return usage("no SEGMENT given");
    // The key file is read only after every option check, so usage errors are reported without
    // touching it.
    InstallationKey key;
    if (auto p = loadKey(options, key)) return p;
    // Before anything is written: a key that cannot sign must not leave an unsigned package.
    SigningKey signingKey;
    const auto signingKeyFile = options.find("--signing-key");
    const bool signing = signingKeyFile != options.end();
    if (signing) {
        if (auto p = loadSigningKey(signingKeyFile->second, signingKey)) return p;
    }

    std::vector<Segment> segments;
    // Segments keep the order of their arguments, and each HEX file inserts its segments at its
    // own position.
    for (const auto& input : inputs) {
        if (auto p = addSegments(input, segments)) return p;
    }
    std::string error;
    // padAndCheckSegments gets the alignment from the link or --align and reports its own error
    // text.
    if (!padAndCheckSegments(segments, align, error)) return failure(error);
    std::uint64_t dataBytes = 0;
    std::uint32_t sum = 0;
    for (const auto& s : segments) {
        // The HID limit applies to each segment after padding, and only on the HID link.
        if (info.linkMode == 0 && s.data.size() > kMaxHidSegment)
            return failure(s.origin + ": a HID segment holds at most " + std::to_string(kMaxHidSegment) +
                           " bytes (the boot loader is told its length in 16 bits); this one has " +
                           std::to_string(s.data.size()) + " after padding, so split it");
        dataBytes += s.data.size();
        // The checksum is summed in 32 bits and stored as its low 16 bits: per-segment sums 0xFFF0
        // and 0x0020 total 0x10010 and store 0x0010.
        sum += sum16(s.data);
    }
    // Before anything is serialised, an upper estimate is checked against the 64 MiB cap: the data
    // bytes, a per-segment allowance and fixed allowances.
    if (dataBytes + 8 * segments.size() + 14 + 6 * kMaxTextUnits > kMaxPackageSize)
        return failure("the image is too large: packages over 64 MiB are refused by the reader");
    // Without --image-size or --checksum, the package records the padded data's byte count and the
    // truncated sum.
    info.imageSize = imageSize.value_or(static_cast<std::uint32_t>(dataBytes));
    info.checksum = checksum.value_or(static_cast<std::uint16_t>(sum));
    info.image = serializeImage(segments);

    auto bytes = serializePackage(info);
    // The serialised package is enciphered in place with the key file's package key and tail mask
    // before it is written.
    tea::encipher(bytes, key.packageKey, key.tailMask);
    const std::filesystem::path output = files::pathFromUtf8(options.at("-o"));
    // An existing file at -o is replaced only once the new package is fully written.
    if (auto p = writeFileReplacing(output, bytes)) return p;

    out << "wrote " << files::utf8Path(output) << ": " << segments.size() << (segments.size() == 1 ? " segment" : " segments")
        << ", imageSize " << info.imageSize << ", checksum 0x" << hexDigits(info.checksum, 4) << "\n";
    const std::filesystem::path signatureFile = signatureFileFor(output);
    // The signature is written after the package, so if writing it fails the new package stays
    // unsigned and the command fails.
    if (signing) {
        if (auto p = writeSignature(output, bytes, signingKey)) return p;
        out << "wrote " << files::utf8Path(signatureFile) << "\n";
    } else if (std::error_code ec; std::filesystem::exists(signatureFile, ec)) {
        err << "tarvik-pack: note: " << files::utf8Path(signatureFile)
            << " belongs to the package this one replaced and no longer matches it; sign the new one\n";
    }
    // Only the output's file name is checked, and ".gini" anywhere in it is enough; the package is
    // written either way.
    if (files::utf8Path(output.filename()).find(".gini") == std::string::npos)
        err << "tarvik-pack: note: Tarvik only finds a package whose file name contains \".gini\"\n";
    return std::nullopt;
}

Outcome inspect(std::span<const std::string> args, std::ostream& out) {
    // --json and --show-password are flags, and the package path is the single positional
    // argument.
    static constexpr OptionSpec specs[] = {{"--key", true}, {"--json", false}, {"--show-password", false}};
    Options options;
    std::vector<std::string> files;
    if (auto p = parseOptions(args, specs, options, files)) return p;
    if (files.size() != 1) return usage("give exactly one PACKAGE");
    InstallationKey key;
    if (auto p = loadKey(options, key)) return p;
    // The fields are shown whatever the signature; its state is reported beside them.
    const std::vector<SigningPublicKey> publicKeys = std::exchange(key.signaturePublicKeys, {});
    PackageInfo info;
    std::string error;
    if (!loadPackageFile(files::pathFromUtf8(files[0]), key, info, &error)) return failure(error);
    std::vector<std::uint8_t> bytes;
    // The file is read a second time for the signature check, which needs its bytes as stored.
    if (auto p = readInput(files[0], kMaxPackageSize, bytes)) return p;
    const SignatureCheck signature = checkPackageSignature(files::pathFromUtf8(files[0]), bytes, publicKeys);
    std::vector<SegmentSummary> segments;
    // A failed split is held until after printing, so the description still appears.
    const bool whole = splitImage(info.image, segments, error);
    const bool showPassword = options.contains("--show-password");
    // The report goes to out before any failure is returned, so even a failing inspect prints the
    // fields.
    out << (options.contains("--json") ? packageJson(info, segments, signature, showPassword)
                                       : describePackage(info, segments, signature, showPassword));
    // The fields are worth seeing even then, but an image the upgrade would misread is a failure,
    // and so is a package that Tarvik would refuse with this key file.
    if (!whole) return failure(files[0] + ": " + error);
    // A signature problem is a failure only when the key file lists public keys; otherwise its
    // state is just printed.
    if (!publicKeys.empty() && signature != SignatureCheck::Valid)
        return failure(files[0] + ": " + describeSignatureCheck(signature, files[0]));
    return std::nullopt;
}

// The reference boot loader's installation values (docs/porting.md), as C macros.
std::string deviceHeader(const InstallationKey& key, const PackageInfo& info) {
    // From the key file only the two handshake numbers are written; the link, ids and baud rate
    // come from the package.
    std::string text =
        "/* Written by tarvik-pack device-header: the installation values of the reference boot loader.\n"
        " * The handshake numbers come from the key file, the rest from the package. */\n"
        "#ifndef TARVIK_INSTALLATION_H\n#define TARVIK_INSTALLATION_H\n\n";
    // Each value is written as 0x followed by hexDigits' output for the given width, with a u
    // suffix.
    const auto define = [&text](const char* name, std::uint64_t value, int digits) {
        text += std::string("#define ") + name + " 0x" + hexDigits(value, digits) + "u\n";
    };
    define("TVK_INSTALLATION_HANDSHAKE_MULTIPLIER", key.handshakeMultiplier, 4);
    define("TVK_INSTALLATION_HANDSHAKE_ADDEND", key.handshakeAddend, 4);
    // The link is written as 1 only for link mode 1, and as 0 for any other mode.
    text += std::string("#define TVK_INSTALLATION_LINK_SERIAL ") + (info.linkMode == 1 ? "1" : "0") + "\n";
    define("TVK_INSTALLATION_APP_VENDOR_ID", info.vendorId, 4);
    define("TVK_INSTALLATION_APP_PRODUCT_ID", info.productId, 4);
    // The baud rate is written in decimal, so 115200 becomes "115200u".
    text += "#define TVK_INSTALLATION_APP_BAUD_RATE " + std::to_string(info.serialBaudRate) + "u\n";
    text += "\n#endif\n";
    return text;
}

Outcome writeDeviceHeader(std::span<const std::string> args, std::ostream& out) {
    static constexpr OptionSpec specs[] = {{"--key", true}, {"-o", true}};
    Options options;
    std::vector<std::string> files;
    if (auto p = parseOptions(args, specs, options, files)) return p;
    // Both the single PACKAGE and -o are checked before the key file is read.
    if (files.size() != 1) return usage("give exactly one PACKAGE");
    if (!options.contains("-o")) return usage("-o OUT.h is required");
    InstallationKey key;
    if (auto p = loadKey(options, key)) return p;
    // The header carries ids and numbers, no trust: the package's signature is not its concern.
    key.signaturePublicKeys.clear();
    PackageInfo info;
    std::string error;
    if (!loadPackageFile(files::pathFromUtf8(files[0]), key, info, &error)) return failure(error);
    const std::string text = deviceHeader(key, info);
    const std::filesystem::path output = files::pathFromUtf8(options.at("-o"));
    // The header text goes through the same .partial file and rename as packages do.
    if (auto p = writeFileReplacing(output, std::vector<std::uint8_t>(text.begin(), text.end()))) return p;
    out << "wrote " << files::utf8Path(output) << "\n";
    return std::nullopt;
}

Outcome keygen(std::span<const std::string> args, std::ostream& out) {
    static constexpr OptionSpec specs[] = {{"-o", true}};
    Options options;
    std::vector<std::string> rest;
    if (auto p = parseOptions(args, specs, options, rest)) return p;
    // keygen reads no input file, so any positional argument is an error.
    if (!rest.empty()) return usage("keygen takes no argument besides -o NAME");
    const auto name = options.find("-o");
    // An empty -o= value is refused as if -o were missing.
    if (name == options.end() || name->second.empty()) return usage("-o NAME is required");
    SigningPublicKey publicKey{};
    std::string error;
    if (!generateKeyPair(files::pathFromUtf8(name->second), publicKey, error)) return failure(error);
    // The printed line can be copied into the key file as its signature-public-key setting.
    out << "wrote " << name->second << ".secret (keep it off the line's machines) and " << name->second
        << ".public\nfor the key file: signature-public-key = " << hexOf(publicKey) << "\n";
    return std::nullopt;
}

Outcome sign(std::span<const std::string> args, std::ostream& out) {
    static constexpr OptionSpec specs[] = {{"--signing-key", true}};
    Options options;
    std::vector<std::string> files;
    if (auto p = parseOptions(args, specs, options, files)) return p;
    const auto keyFile = options.find("--signing-key");
    // sign needs no key file; it signs the package's stored bytes without deciphering them.
    if (keyFile == options.end()) return usage("--signing-key NAME.secret is required");
    if (files.size() != 1) return usage("give exactly one PACKAGE");
    SigningKey key;
    if (auto p = loadSigningKey(keyFile->second, key)) return p;
    std::vector<std::uint8_t> bytes;
    if (auto p = readInput(files[0], kMaxPackageSize, bytes)) return p;
    // Only the signature file is written; the package itself is not rewritten.
    if (auto p = writeSignature(files::pathFromUtf8(files[0]), bytes, key)) return p;
    out << "wrote " << files::utf8Path(signatureFileFor(files::pathFromUtf8(files[0]))) << "\n";
    return std::nullopt;
}

}  // namespace

int runPackTool(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    // An empty command line is a usage error and prints the usage text.
    if (args.empty()) {
        err << kUsage;
        return kExitUsage;
    }
    const std::string& command = args[0];
    const auto isHelp = [](const std::string& a) { return a == "--help" || a == "-h" || a == "help"; };
    // Help is recognised in the first or second argument, so both "help" and "build --help" print
    // usage and exit 0; help words in later positions are not treated as help.
    if (isHelp(command) || (args.size() > 1 && isHelp(args[1]))) {
        out << kUsage;
        return kExitOk;
    }
    Outcome problem;
    // Each command gets the arguments after its name, and only build writes notes to err.
    if (command == "build")
        problem = build(args.subspan(1), out, err);
    else if (command == "inspect")
        problem = inspect(args.subspan(1), out);
    else if (command == "keygen")
        problem = keygen(args.subspan(1), out);
    else if (command == "sign")
        problem = sign(args.subspan(1), out);
    else if (command == "device-header")
        problem = writeDeviceHeader(args.subspan(1), out);
    else
        problem = usage("unknown command " + command);
    if (!problem) return kExitOk;
    err << "tarvik-pack: " << problem->message << "\n";
    // Usage problems print the usage text after a blank line, while failures print only their
    // message.
    if (problem->status == kExitUsage) err << "\n" << kUsage;
    return problem->status;
}

}  // namespace tarvik::pack
