#include "base/utf8_path.h"

#include "base/text.h"

namespace tarvik::files {

std::filesystem::path pathFromUtf8(std::string_view text) { return std::u8string(text.begin(), text.end()); }

std::string utf8Path(const std::filesystem::path& path) {
#ifdef _WIN32
    // A Windows name is any sequence of 16-bit units, unpaired surrogates too; the library's own
    // conversion throws on those. A name is shown, never opened again from this text, so such a
    // unit becomes U+FFFD.
    const std::wstring& units = path.native();
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(units[i]);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            text::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(units[++i]) - 0xDC00));
        } else {
            text::appendUtf8(out, high || low ? char32_t{0xFFFD} : unit);
        }
    }
    return out;
#else
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
#endif
}

}  // namespace tarvik::files
