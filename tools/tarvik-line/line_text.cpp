/*
 * Shapes device text for each output of the line tool, building on base/text's terminal escaping
 * and JSON quoting.
 */
#include "line_text.h"

#include "base/text.h"

namespace tarvik::line {
std::string shown(std::string_view text) { return text::terminalSafe(text); }

std::string jsonText(std::string_view text) { return text::jsonQuoted(text); }

std::string htmlText(std::string_view text) {
    std::string out;
    // Escaped for the terminal first, so a page shows control characters the way the terminal
    // does.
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
        // Quotes are doubled, so a"b becomes "a""b" between the outer quotes.
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

}  // namespace tarvik::line
