#include "platform/linux/serial_names.h"

#include <algorithm>

namespace tarvik {
namespace {

// The longest description kept; with a port name it stays within the 128 characters a port list
// entry holds on the system this tool came from.
constexpr std::size_t kMaxDescription = 96;

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

std::string sanitised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '(') {
            out += '[';
        } else if (c == ')') {
            out += ']';
        } else if (isControl(c) || c == '_') {
            // udev writes blanks in ID_MODEL and ID_VENDOR as underscores
            out += ' ';
        } else {
            out += c;
        }
    }
    // Collapse and trim the blanks that the replacements and the database leave.
    std::string collapsed;
    for (char c : out) {
        if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) {
            continue;
        }
        collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == ' ') {
        collapsed.pop_back();
    }
    return collapsed;
}

}  // namespace

std::string describeSerialPort(std::string_view vendor, std::string_view model) {
    std::string description = sanitised(vendor);
    const std::string modelText = sanitised(model);
    if (!modelText.empty()) {
        if (!description.empty()) {
            description += ' ';
        }
        description += modelText;
    }
    if (description.empty()) {
        return "Serial Port";
    }
    if (description.size() > kMaxDescription) {
        std::size_t cut = kMaxDescription;
        // Never split a UTF-8 sequence: back up over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        description.resize(cut);
        while (!description.empty() && description.back() == ' ') {
            description.pop_back();
        }
    }
    return description;
}

std::string serialPortText(std::string_view description, std::string_view portName) {
    std::string text(description);
    text += " (";
    text += portName;
    text += ')';
    return text;
}

bool isKernelPortName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

std::vector<std::string> parseExtraPorts(std::string_view value) {
    std::vector<std::string> out;
    while (!value.empty()) {
        const std::size_t colon = value.find(':');
        const std::string_view entry = value.substr(0, colon);
        value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        const bool usable = !entry.empty() && entry.front() == '/' &&
                            std::none_of(entry.begin(), entry.end(),
                                         [](char c) { return c == '(' || c == ')' || isControl(c); });
        if (usable) {
            out.emplace_back(entry);
        }
    }
    return out;
}

}  // namespace tarvik
