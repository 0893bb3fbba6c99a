#include "report.h"

#include <cstdio>

namespace tarvik::conform {
namespace {

// Details can quote what a device sent; nothing of it reaches a terminal as a control.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

void Report::line(const char* result, const std::string& name, bool required, const std::string& detail) {
    if (json_) {
        out_ << "{\"case\":" << jsonString(name) << ",\"result\":\"" << result << "\",\"required\":"
             << (required ? "true" : "false") << ",\"detail\":" << jsonString(detail) << "}\n";
    } else {
        out_ << result << ' ' << name << (required ? " (required)" : " (optional)");
        if (!detail.empty()) out_ << ": " << detail;
        out_ << '\n';
    }
    out_.flush();
}

void Report::pass(const std::string& name, bool required) {
    ++passed_;
    line("PASS", name, required, "");
}

void Report::fail(const std::string& name, bool required, const std::string& why) {
    ++failed_;
    if (required) ++requiredFailed_;
    line("FAIL", name, required, why);
}

void Report::skip(const std::string& name, bool required, const std::string& why) {
    ++skipped_;
    line("SKIP", name, required, why);
}

int Report::finish() {
    if (json_) {
        out_ << "{\"passed\":" << passed_ << ",\"failed\":" << failed_ << ",\"skipped\":" << skipped_
             << ",\"required_failed\":" << requiredFailed_ << "}\n";
    } else {
        out_ << passed_ << " passed, " << failed_ << " failed\n";
    }
    out_.flush();
    return requiredFailed_ == 0 ? 0 : 1;
}

}  // namespace tarvik::conform
