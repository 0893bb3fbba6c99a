#include "inspect.h"

#include <utility>

#include "base/text.h"
#include "signing_key.h"

namespace tarvik::pack {
namespace {

std::string hex(std::uint64_t v, int width) { return "0x" + text::hexDigits(v, width); }

std::string field(const char* name, const std::string& value) {
    std::string line = name;
    line.resize(16, ' ');
    return line + value + "\n";
}

// The signature's state for a person, and the word JSON gives it.
std::pair<const char*, const char*> signatureState(SignatureCheck check) {
    switch (check) {
        case SignatureCheck::Valid: return {"valid (by a public key of the key file)", "valid"};
        case SignatureCheck::Unchecked: return {"present, not checked (the key file names no public key)", "unchecked"};
        case SignatureCheck::Missing: return {"none", "missing"};
        case SignatureCheck::Unreadable: return {"cannot be read", "unreadable"};
        case SignatureCheck::Malformed: return {"malformed (a signature file holds exactly 64 bytes)", "malformed"};
        case SignatureCheck::NotValid: return {"NOT VALID for the key file's public keys", "not-valid"};
    }
    return {"NOT VALID for the key file's public keys", "not-valid"};
}

}  // namespace

std::string describePackage(const PackageInfo& info, const std::vector<SegmentSummary>& segments,
                            SignatureCheck signature, bool showPassword) {
    std::string out;
    out += field("title", text::terminalSafe(info.title));
    out += field("chipName", text::terminalSafe(info.chipName));
    out += field("hasPassword", std::to_string(info.hasPassword));
    if (info.hasPassword == 0)
        out += field("password", "(none)");
    else if (showPassword)
        out += field("password", text::terminalSafe(info.password));
    else
        out += field("password", "(hidden; --show-password shows it)");
    out += field("linkMode", std::to_string(info.linkMode) + (info.linkMode == 0 ? " (HID)" : " (serial)"));
    out += field("vendorId", hex(info.vendorId, 4));
    out += field("productId", hex(info.productId, 4));
    out += field("serialBaudRate", std::to_string(info.serialBaudRate));
    out += field("imageSize", std::to_string(info.imageSize));
    out += field("checksum", hex(info.checksum, 4));
    out += field("signature", signatureState(signature).first);
    out += field("image", std::to_string(info.image.size()) + " bytes in " + std::to_string(segments.size()) +
                              (segments.size() == 1 ? " segment" : " segments"));
    if (!segments.empty()) out += "  address     length      sum\n";
    for (const auto& s : segments) {
        std::string line = "  " + hex(s.address, 8) + "  " + std::to_string(s.length);
        line.resize(26, ' ');
        out += line + hex(s.sum, 4) + "\n";
    }
    return out;
}

std::string packageJson(const PackageInfo& info, const std::vector<SegmentSummary>& segments,
                        SignatureCheck signature, bool showPassword) {
    std::string out = "{\"title\":" + text::jsonQuoted(info.title) +
                      ",\"chipName\":" + text::jsonQuoted(info.chipName) +
                      ",\"hasPassword\":" + std::to_string(info.hasPassword);
    if (showPassword) out += ",\"password\":" + text::jsonQuoted(info.password);
    out += ",\"linkMode\":" + std::to_string(info.linkMode) + ",\"vendorId\":" + std::to_string(info.vendorId) +
           ",\"productId\":" + std::to_string(info.productId) +
           ",\"serialBaudRate\":" + std::to_string(info.serialBaudRate) +
           ",\"imageSize\":" + std::to_string(info.imageSize) + ",\"checksum\":" + std::to_string(info.checksum) +
           ",\"signature\":\"" + signatureState(signature).second + "\",\"image\":\"" + hexOf(info.image) +
           "\",\"segments\":[";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        out += (i ? ",{\"address\":" : "{\"address\":") + std::to_string(segments[i].address) +
               ",\"length\":" + std::to_string(segments[i].length) + ",\"sum\":" + std::to_string(segments[i].sum) +
               "}";
    }
    return out + "]}\n";
}

}  // namespace tarvik::pack
