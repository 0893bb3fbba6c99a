/*
 * Converts text between UTF-8 and UTF-16 and escapes it for display and for JSON. utf8ToUtf16
 * decodes strictly and rejects any malformed input. printableText and jsonString walk UTF-16
 * through forEachCodePoint, which joins surrogate pairs into code points and hands unpaired units
 * to a separate callback. Both re-encode as UTF-8 and build their escapes with hexDigits.
 */
#include "text.h"

#include <algorithm>
#include <iterator>

#include "base/utf8_path.h"

namespace tarvik::pack {
namespace {

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Calls `scalar` for each code point and `lone` for each unpaired surrogate.
template <class Scalar, class Lone>
void forEachCodePoint(std::u16string_view text, Scalar scalar, Lone lone) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            scalar(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            lone(c);
        } else {
            scalar(static_cast<char32_t>(c));
        }
    }
}

}  // namespace

// Builds digits from the lowest nibble up; the do-while gives "0" for zero, and width only pads,
// never cuts: (0x1F, 4) gives "001f" and (0x12345, 2) gives "12345".
std::string hexDigits(std::uint64_t value, int width, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(out.size()) < width) out.insert(0, static_cast<std::size_t>(width) - out.size(), '0');
    return out;
}

bool utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        // Lead byte patterns of 1- to 4-byte sequences and the smallest code point each may carry.
        struct Form {
            std::uint8_t mask, bits;
            std::size_t extra;
            char32_t min;
        };
        // Continuation bytes 0x80–0xBF and leads 0xF8–0xFF match no form and fail; leads 0xC0/0xC1
        // match but can only produce overlong values.
        static constexpr Form kForms[] = {{0x80, 0x00, 0, 0}, {0xE0, 0xC0, 1, 0x80}, {0xF0, 0xE0, 2, 0x800},
                                          {0xF8, 0xF0, 3, 0x10000}};
        const auto lead = static_cast<std::uint8_t>(in[i]);
        const auto form = std::find_if(std::begin(kForms), std::end(kForms),
                                       [&](const Form& f) { return (lead & f.mask) == f.bits; });
        if (form == std::end(kForms)) return false;
        const std::size_t extra = form->extra;
        // Keeps the lead's payload bits: for 0xE2 the mask 0xF0 leaves 0x2.
        char32_t c = lead & static_cast<std::uint8_t>(~form->mask);
        // The lead plus `extra` continuation bytes must all remain in the input.
        if (in.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cont = static_cast<std::uint8_t>(in[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = c << 6 | (cont & 0x3F);
        }
        // Rejects overlong forms (C0 80 gives 0 < 0x80), values above 0x10FFFF and surrogate code
        // points; on failure out keeps only what was decoded so far.
        if (c < form->min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            // 0x1F600 becomes D83D DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += extra + 1;
    }
    return true;
}

std::string printableText(std::u16string_view text) {
    std::string out;
    forEachCodePoint(
        text,
        [&](char32_t c) {
            if (c < 0x20)
                out += "\\x" + hexDigits(c, 2, false);
            else if (c >= 0x7F && c <= 0x9F)
                out += "\\u{" + hexDigits(c, 1, false) + "}";
            else
                files::appendUtf8(out, c);
        },
        [&](char16_t c) { out += "\\u{" + hexDigits(c, 1, false) + "}"; });
    return out;
}

std::string jsonString(std::u16string_view text) {
    std::string out = "\"";
    forEachCodePoint(
        text,
        [&](char32_t c) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        out += "\\u" + hexDigits(c, 4, false);
                    else
                        files::appendUtf8(out, c);
            }
        },
        [&](char16_t c) { out += "\\u" + hexDigits(c, 4, false); });
    return out + "\"";
}

}  // namespace tarvik::pack
