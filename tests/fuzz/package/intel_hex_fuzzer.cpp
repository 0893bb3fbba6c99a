// Arbitrary Intel HEX text: what parses must be non-empty segments in address order that neither
// overlap nor leave the 32-bit address space.
#include <cstdlib>
#include <string_view>

#include "intel_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<tarvik::pack::Segment> segments;
    std::string error;
    if (!tarvik::pack::parseIntelHex(std::string_view(reinterpret_cast<const char*>(data), size), "f", segments,
                                     error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::uint64_t end = 0;
    for (const auto& s : segments) {
        if (s.data.empty() || s.address < end) std::abort();
        end = std::uint64_t{s.address} + s.data.size();
        if (end > (std::uint64_t{1} << 32)) std::abort();
    }
    return 0;
}
