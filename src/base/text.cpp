#include "base/text.h"

#include <algorithm>
#include <iterator>

namespace tarvik::text {
namespace {

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Calls `scalar` for each code point and `lone` for each unpaired surrogate.
template <class Scalar, class Lone>
void forEachCodePoint(std::u16string_view text, Scalar scalar, Lone lone) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            scalar(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            lone(c);
        } else {
            scalar(static_cast<char32_t>(c));
        }
    }
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, or cut short); its
// code point in `code`.
std::size_t sequenceLength(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t low = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        low = 0x80;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        low = 0x800;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        low = 0x10000;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Calls `scalar` for each code point of UTF-8 text and `stray` for each byte outside a
// well-formed sequence.
template <class Scalar, class Stray>
void forEachCodePoint(std::string_view text, Scalar scalar, Stray stray) {
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t length = sequenceLength(text, code);
        if (length == 0) {
            stray(static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        } else {
            scalar(code);
            text.remove_prefix(length);
        }
    }
}

void appendTerminalSafe(std::string& out, char32_t code) {
    if (!actsOnTerminal(code))
        appendUtf8(out, code);
    else if (code < 0x80)
        out += "\\x" + hexDigits(code, 2, false);
    else
        out += "\\u" + hexDigits(code, 4, false);
}

void appendJson(std::string& out, char32_t code) {
    switch (code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (actsOnTerminal(code))
                out += "\\u" + hexDigits(code, 4, false);
            else
                appendUtf8(out, code);
    }
}

}  // namespace

bool actsOnTerminal(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0x2028 || code == 0x2029 || code == 0xFEFF;
}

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
        static constexpr Form kForms[] = {{0x80, 0x00, 0, 0}, {0xE0, 0xC0, 1, 0x80}, {0xF0, 0xE0, 2, 0x800},
                                          {0xF8, 0xF0, 3, 0x10000}};
        const auto lead = static_cast<std::uint8_t>(in[i]);
        const auto form = std::find_if(std::begin(kForms), std::end(kForms),
                                       [&](const Form& f) { return (lead & f.mask) == f.bits; });
        if (form == std::end(kForms)) return false;
        const std::size_t extra = form->extra;
        char32_t c = lead & static_cast<std::uint8_t>(~form->mask);
        if (in.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cont = static_cast<std::uint8_t>(in[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = c << 6 | (cont & 0x3F);
        }
        if (c < form->min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += extra + 1;
    }
    return true;
}

void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string terminalSafe(std::string_view utf8) {
    std::string out;
    forEachCodePoint(
        utf8, [&](char32_t c) { appendTerminalSafe(out, c); },
        [&](unsigned char byte) { out += "\\x" + hexDigits(byte, 2, false); });
    return out;
}

std::string terminalSafe(std::u16string_view text) {
    std::string out;
    forEachCodePoint(
        text, [&](char32_t c) { appendTerminalSafe(out, c); },
        [&](char16_t c) { out += "\\u" + hexDigits(c, 4, false); });
    return out;
}

std::string jsonQuoted(std::string_view utf8) {
    std::string out = "\"";
    forEachCodePoint(
        utf8, [&](char32_t c) { appendJson(out, c); }, [&](unsigned char) { out += "\\ufffd"; });
    return out + "\"";
}

std::string jsonQuoted(std::u16string_view text) {
    std::string out = "\"";
    forEachCodePoint(
        text, [&](char32_t c) { appendJson(out, c); }, [&](char16_t c) { out += "\\u" + hexDigits(c, 4, false); });
    return out + "\"";
}

}  // namespace tarvik::text
