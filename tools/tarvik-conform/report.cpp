#include "report.h"

#include "base/text.h"

namespace tarvik::conform {

void Report::line(const char* result, const std::string& name, bool required, const std::string& detail) {
    if (json_) {
        out_ << "{\"case\":" << text::jsonQuoted(name) << ",\"result\":\"" << result << "\",\"required\":"
             << (required ? "true" : "false") << ",\"detail\":" << text::jsonQuoted(detail) << "}\n";
    } else {
        out_ << result << ' ' << name << (required ? " (required)" : " (optional)");
        if (!detail.empty()) out_ << ": " << text::terminalSafe(detail);  // it can quote what a device sent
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
