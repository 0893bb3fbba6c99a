// The udev rule that lets the user at the seat open devices without root must grant that access
// to the boot loader's hidraw nodes (0x5566:0x0009) and to nothing else, and never to every user.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Assignment {
    std::string key;
    std::string op;
    std::string value;
};

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The rules of a rules file, continuation lines joined, comments and blank lines dropped.
std::vector<std::string> rulesOf(const std::string& text) {
    std::vector<std::string> rules;
    std::string pending;
    std::size_t start = 0;
    // The loop runs while start equals the size too, so a last line without a newline is still
    // read. For "a\nb", "a" ends at 1, then "b" ends at 3 and start becomes 4. A text ending in
    // "\n" gives one extra empty line, which is then dropped.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // A trailing backslash joins the next line to this one: the backslash goes and no space is
        // added.
        if (!line.empty() && line.back() == '\\') {
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        line = pending + line;
        pending.clear();
        const auto first = line.find_first_not_of(" \t");
        // Lines that are blank or whose first non-blank character is '#' are dropped.
        if (first != std::string::npos && line[first] != '#') {
            rules.push_back(line);
        }
    }
    return rules;
}

std::optional<std::vector<Assignment>> parseRule(const std::string& rule) {
    // The operators are listed longest first, so "==" is never read as "=" followed by "=". Each
    // item ends at a comma or at the end of the rule, and its value may hold no double quote.
    static const std::regex item(R"re(\s*([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    std::vector<Assignment> items;
    auto at = rule.cbegin();
    std::smatch m;
    // match_continuous anchors every match at `at`, so items must follow one another with nothing
    // else between them.
    while (at != rule.cend() && std::regex_search(at, rule.cend(), m, item, std::regex_constants::match_continuous)) {
        items.push_back({m[1].str(), m[2].str(), m[3].str()});
        at = m[0].second;
    }
    // Non-blank text that no item could read makes the whole rule unreadable. A rule that ends in
    // ", " still passes, since only blanks are left.
    if (at != rule.cend() && rule.find_first_not_of(" \t", static_cast<std::size_t>(at - rule.cbegin())) != std::string::npos) {
        return std::nullopt;
    }
    return items;
}

// Matches on both key and operator and returns the first such item, so a later duplicate is never
// seen.
const Assignment* find(const std::vector<Assignment>& items, const std::string& key, const std::string& op) {
    for (const Assignment& a : items) {
        if (a.key == key && a.op == op) {
            return &a;
        }
    }
    return nullptr;
}

// An item grants access when it uses "=", "+=" or ":=" on MODE, GROUP or OWNER with any value, or
// tags the device "uaccess".
bool grantsAccess(const std::vector<Assignment>& items) {
    for (const Assignment& a : items) {
        const bool assigns = a.op == "=" || a.op == "+=" || a.op == ":=";
        if (assigns && ((a.key == "TAG" && a.value == "uaccess") || a.key == "MODE" || a.key == "GROUP" ||
                        a.key == "OWNER")) {
            return true;
        }
    }
    return false;
}

// Matches the boot loader's ids and no others: its HID device name, or its USB ids.
bool matchesOnlyTheBootLoader(const std::vector<Assignment>& items) {
    // When KERNELS is present it decides alone, and any USB ids in the rule are not checked.
    // "*:5566:*" fails because the comparison is exact after lowercasing.
    if (const Assignment* kernels = find(items, "KERNELS", "==")) {
        return lower(kernels->value) == "*:5566:0009.*";
    }
    // Each key pair counts only when both of its keys are present. A vendor id alone falls through
    // to false.
    for (const auto& [vendorKey, productKey] : {std::pair<std::string, std::string>{"ATTRS{idVendor}", "ATTRS{idProduct}"},
                                                 {"ENV{ID_VENDOR_ID}", "ENV{ID_MODEL_ID}"}}) {
        const Assignment* vendor = find(items, vendorKey, "==");
        const Assignment* product = find(items, productKey, "==");
        if (vendor != nullptr && product != nullptr) {
            return lower(vendor->value) == "5566" && lower(product->value) == "0009";
        }
    }
    return false;
}

// Why the rules text grants more than it should, or nothing; empty when it is right.
std::optional<std::string> accessProblem(const std::string& text) {
    // Counts the rules that grant access; if none do, the text is reported as granting nothing.
    int granting = 0;
    for (const std::string& rule : rulesOf(text)) {
        const auto items = parseRule(rule);
        if (!items) {
            return "cannot read the rule: " + rule;
        }
        for (const Assignment& a : *items) {
            // Any GOTO or LABEL fails the whole text, whatever the rule grants.
            if (a.key == "GOTO" || a.key == "LABEL") {
                return "jumps make the rule's reach unclear: " + rule;
            }
            // Write access (or any access) for every user of the machine.
            if (a.key == "MODE" && !a.value.empty() && (a.value.back() - '0') != 0) {
                return "grants access to everyone: " + rule;
            }
        }
        if (!grantsAccess(*items)) {
            continue;
        }
        ++granting;
        // Only an exact SUBSYSTEM=="hidraw" match counts.
        if (find(*items, "SUBSYSTEM", "==") == nullptr || find(*items, "SUBSYSTEM", "==")->value != "hidraw") {
            return "grants access beyond hidraw nodes: " + rule;
        }
        if (!matchesOnlyTheBootLoader(*items)) {
            return "grants access to devices other than 5566:0009: " + rule;
        }
    }
    if (granting == 0) {
        return std::string("grants nothing");
    }
    return std::nullopt;
}

TEST(UdevRule, GrantsTheSeatAccessToTheBootLoaderOnly) {
    std::ifstream in(TARVIK_UDEV_RULE);
    ASSERT_TRUE(in) << TARVIK_UDEV_RULE;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A non-empty result prints its reason in the failure message.
    EXPECT_EQ(accessProblem(text), std::nullopt);
}

TEST(UdevRule, TheCheckTellsTooWideRulesFromNarrowOnes) {
    // The trailing ", " lets each case add one more item after it.
    const std::string bootLoader = R"(SUBSYSTEM=="hidraw", KERNELS=="*:5566:0009.*", )";
    const struct {
        const char* name;
        std::string text;
        bool narrow;
    } cases[] = {
        {"device name", bootLoader + R"(TAG+="uaccess")", true},
        {"USB ids, continued line", "# comment\nSUBSYSTEM==\"hidraw\", \\\n  ATTRS{idVendor}==\"5566\", ATTRS{idProduct}==\"0009\", TAG+=\"uaccess\"\n", true},
        {"group access", bootLoader + R"(GROUP="plugdev", MODE="0660")", true},
        {"every hidraw node", R"(SUBSYSTEM=="hidraw", TAG+="uaccess")", false},
        {"any product of the vendor", R"(SUBSYSTEM=="hidraw", KERNELS=="*:5566:*", TAG+="uaccess")", false},
        {"another vendor", R"(SUBSYSTEM=="hidraw", KERNELS=="*:1234:0009.*", TAG+="uaccess")", false},
        {"vendor id alone", R"(SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5566", TAG+="uaccess")", false},
        {"world-writable", bootLoader + R"(MODE="0666")", false},
        {"not only hidraw", R"(KERNELS=="*:5566:0009.*", TAG+="uaccess")", false},
        {"a second, wider rule", bootLoader + "TAG+=\"uaccess\"\nSUBSYSTEM==\"tty\", GROUP=\"users\"", false},
        {"nothing granted", "# no rules\n", false},
    };
    for (const auto& c : cases) {
        // accessProblem runs a second time only to print the reason with the case name.
        EXPECT_EQ(!accessProblem(c.text).has_value(), c.narrow) << c.name << ": " << accessProblem(c.text).value_or("");
    }
}

}  // namespace
