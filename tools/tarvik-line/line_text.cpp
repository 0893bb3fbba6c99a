#include "line_text.h"

#include "text.h"

namespace tarvik::line {
namespace {

std::u16string utf16(std::string_view text) {
    std::u16string out;
    // The store holds only what the record reader took as well-formed UTF-8.
    if (!pack::utf8ToUtf16(text, out)) {
        out.clear();
        for (const char c : text) {
            out += static_cast<char16_t>(static_cast<unsigned char>(c) < 0x80 ? c : u'\ufffd');
        }
    }
    return out;
}

}  // namespace

std::string shown(std::string_view text) { return pack::printableText(utf16(text)); }

std::string jsonText(std::string_view text) { return pack::jsonString(utf16(text)); }

std::string htmlText(std::string_view text) {
    std::string out;
    for (const char c : shown(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string csvField(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

}  // namespace tarvik::line
