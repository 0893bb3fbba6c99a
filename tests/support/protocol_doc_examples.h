#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The worked sessions of docs/protocol.md, read from the page itself so that every device side
// that replays them (the simulated devices, the reference boot loader) checks the page's bytes.
namespace tarvik::test {

struct ExampleLine {
    bool fromHost = false;
    std::uint32_t rate = 0;  // serial only
    std::vector<std::uint8_t> bytes;
};

// The handshake values the examples use.
inline constexpr std::uint16_t kExampleMultiplier = 0x2F1B, kExampleAddend = 0x9E37;

// Reads the fenced block after the marker `<!-- NAME -->` of the page at `path`. A line is "> "
// (host) or "< " (device), for serial a rate, then hex bytes; "XX * n" stands for n bytes XX.
inline std::vector<ExampleLine> protocolExample(const std::string& path, const std::string& name, bool withRate) {
    std::ifstream doc(path);
    EXPECT_TRUE(doc) << "cannot read " << path;
    std::string text;
    bool inBlock = false;
    bool seenMarker = false;
    std::vector<ExampleLine> lines;
    while (std::getline(doc, text)) {
        if (text == "<!-- " + name + " -->") {
            seenMarker = true;
            continue;
        }
        if (!seenMarker) continue;
        if (text.rfind("```", 0) == 0) {
            if (inBlock) break;
            inBlock = true;
            continue;
        }
        if (!inBlock || text.empty()) continue;
        std::istringstream in(text);
        std::string direction;
        in >> direction;
        EXPECT_TRUE(direction == ">" || direction == "<") << text;
        ExampleLine line;
        line.fromHost = direction == ">";
        if (withRate) in >> line.rate;
        std::string token;
        while (in >> token) {
            if (token == "*") {
                std::size_t count = 0;
                in >> count;
                EXPECT_TRUE(!line.bytes.empty() && count > 0) << text;
                if (line.bytes.empty() || count == 0) break;
                line.bytes.insert(line.bytes.end(), count - 1, line.bytes.back());
                continue;
            }
            line.bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
        }
        lines.push_back(std::move(line));
    }
    EXPECT_TRUE(seenMarker) << "no example " << name << " in " << path;
    EXPECT_FALSE(lines.empty()) << "example " << name << " is empty";
    return lines;
}

}  // namespace tarvik::test
