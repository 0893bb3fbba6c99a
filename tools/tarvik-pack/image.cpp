#include "image.h"

#include <algorithm>
#include <numeric>

#include "base/text.h"

namespace tarvik::pack {
namespace {

std::string hex32(std::uint64_t v) { return "0x" + text::hexDigits(v, 8); }

void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

std::uint32_t getBe32(std::span<const std::uint8_t> b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

std::uint16_t sum16(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint16_t>(sum);
}

bool padAndCheckSegments(std::vector<Segment>& segments, std::uint32_t align, std::string& error) {
    constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
    for (auto& s : segments) {
        if (s.data.empty()) {
            error = s.origin + ": no data";
            return false;
        }
        const std::size_t padded = (s.data.size() + align - 1) / align * align;
        if (s.address + std::uint64_t{padded} > kAddressSpace) {
            error = s.origin + ": address overflow: " + std::to_string(padded) + " bytes at " + hex32(s.address) +
                    " go past the 32-bit address space";
            return false;
        }
        s.data.resize(padded, 0xFF);
    }
    std::vector<const Segment*> byAddress(segments.size());
    std::transform(segments.begin(), segments.end(), byAddress.begin(), [](const Segment& s) { return &s; });
    std::sort(byAddress.begin(), byAddress.end(), [](auto* a, auto* b) { return a->address < b->address; });
    for (std::size_t i = 1; i < byAddress.size(); ++i) {
        const Segment& prev = *byAddress[i - 1];
        const Segment& next = *byAddress[i];
        if (prev.address + std::uint64_t{prev.data.size()} > next.address) {
            error = next.origin + ": data at " + hex32(next.address) + " overlaps " + prev.origin + " (" +
                    hex32(prev.address) + " to " + hex32(prev.address + prev.data.size() - 1) +
                    (align > 1 ? ", padded to a multiple of " + std::to_string(align) + " bytes)" : ")");
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> serializeImage(const std::vector<Segment>& segments) {
    std::vector<std::uint8_t> out;
    out.reserve(std::accumulate(segments.begin(), segments.end(), std::size_t{0},
                                [](std::size_t n, const Segment& s) { return n + 8 + s.data.size(); }));
    for (const auto& s : segments) {
        putBe32(out, s.address);
        putBe32(out, static_cast<std::uint32_t>(s.data.size()));
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    return out;
}

bool splitImage(std::span<const std::uint8_t> image, std::vector<SegmentSummary>& out, std::string& error) {
    out.clear();
    std::size_t pos = 0;
    while (pos < image.size()) {
        const std::size_t left = image.size() - pos;
        if (left < 8) {
            error = "image ends with " + std::to_string(left) + " bytes that are too few for a segment header";
            return false;
        }
        const std::uint32_t address = getBe32(image.subspan(pos, 4));
        const std::uint32_t length = getBe32(image.subspan(pos + 4, 4));
        if (length > left - 8) {
            error = "segment " + std::to_string(out.size() + 1) + " at " + hex32(address) + " announces " +
                    std::to_string(length) + " bytes but only " + std::to_string(left - 8) + " follow";
            return false;
        }
        out.push_back({address, length, sum16(image.subspan(pos + 8, length))});
        pos += 8 + std::size_t{length};
    }
    return true;
}

}  // namespace tarvik::pack
