#include "package_writer.h"

namespace tarvik::pack {
namespace {

void putText(std::vector<std::uint8_t>& out, const std::u16string& text) {
    out.push_back(static_cast<std::uint8_t>(text.size() * 2));
    for (char16_t c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
}

void putLe(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> serializePackage(const PackageInfo& info) {
    std::vector<std::uint8_t> out;
    out.reserve(14 + 3 * 2 * kMaxTextUnits + info.image.size());
    putText(out, info.title);
    putText(out, info.chipName);
    out.push_back(info.hasPassword);
    if (info.hasPassword != 0) putText(out, info.password);
    out.push_back(info.linkMode);
    if (info.linkMode == 0) {
        putLe(out, info.vendorId, 2);
        putLe(out, info.productId, 2);
    } else {
        // The reader takes the two low bytes of the rate in swapped order: 115200 is C2 00 01 00.
        const std::uint32_t rate = info.serialBaudRate;
        out.insert(out.end(), {static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate),
                               static_cast<std::uint8_t>(rate >> 16), static_cast<std::uint8_t>(rate >> 24)});
    }
    putLe(out, info.imageSize, 4);
    putLe(out, info.checksum, 2);
    out.insert(out.end(), info.image.begin(), info.image.end());
    return out;
}

}  // namespace tarvik::pack
