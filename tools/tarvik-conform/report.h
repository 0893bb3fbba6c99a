#pragma once

#include <ostream>
#include <string>

// One line per case, in text or as JSON objects, and the closing count.
namespace tarvik::conform {

class Report {
public:
    Report(std::ostream& out, bool json) : out_(out), json_(json) {}
    void pass(const std::string& name, bool required);
    void fail(const std::string& name, bool required, const std::string& why);
    void skip(const std::string& name, bool required, const std::string& why);
    // The last line; the exit status (0 every required case passed, 1 not).
    int finish();

private:
    void line(const char* result, const std::string& name, bool required, const std::string& detail);
    std::ostream& out_;
    bool json_;
    int passed_ = 0, failed_ = 0, skipped_ = 0, requiredFailed_ = 0;
};

}  // namespace tarvik::conform
