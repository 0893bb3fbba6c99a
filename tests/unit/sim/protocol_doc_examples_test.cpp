// Replays the worked sessions of docs/protocol.md against the simulated devices, so the document's
// bytes are the bytes the house's devices speak.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/hid_device_models.h"
#include "platform/sim/serial_device_model.h"

namespace tarvik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Line {
    bool fromHost = false;
    std::uint32_t rate = 0;  // serial only
    Bytes bytes;
};

// Reads the fenced block after the marker `<!-- NAME -->`. A line is "> " or "< ", for serial a
// rate, then hex bytes; "XX * n" repeats a byte n times.
std::vector<Line> exampleLines(const std::string& name, bool withRate) {
    std::ifstream doc(TARVIK_PROTOCOL_DOC);
    EXPECT_TRUE(doc) << "cannot read " << TARVIK_PROTOCOL_DOC;
    std::string text;
    bool inBlock = false;
    bool seenMarker = false;
    std::vector<Line> lines;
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
        Line line;
        line.fromHost = direction == ">";
        EXPECT_TRUE(direction == ">" || direction == "<") << text;
        if (withRate) in >> line.rate;
        std::string token;
        while (in >> token) {
            if (token == "*") {
                std::size_t count = 0;
                in >> count;
                EXPECT_FALSE(line.bytes.empty()) << text;
                line.bytes.insert(line.bytes.end(), count - 1, line.bytes.back());
                continue;
            }
            line.bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
        }
        lines.push_back(std::move(line));
    }
    EXPECT_TRUE(seenMarker) << "no example " << name;
    EXPECT_FALSE(lines.empty()) << "example " << name << " is empty";
    return lines;
}

constexpr HandshakeKey kDocKey{0x2F1B, 0x9E37};

TEST(ProtocolDocExamples, SerialSessionReplays) {
    SerialDeviceConfig config;
    config.appBaudRate = 9600;
    config.key = kDocKey;
    SerialDeviceModel device(config);
    Bytes heard;
    std::uint32_t heardRate = 0;
    device.SetTransmit([&](std::span<const std::uint8_t> bytes) {
        heard.insert(heard.end(), bytes.begin(), bytes.end());
        heardRate = device.listeningRate();
    });
    for (const Line& line : exampleLines("serial-example", true)) {
        if (line.fromHost) {
            heard.clear();
            device.Receive(line.bytes, line.rate);
        } else {
            EXPECT_EQ(heard, line.bytes);
            EXPECT_EQ(heardRate, line.rate);
        }
    }
    EXPECT_EQ(device.flash().read(0x100, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(device.counters().finishes, 1U);
}

TEST(ProtocolDocExamples, HidSessionReplays) {
    HidBootloaderConfig config;
    config.key = kDocKey;
    HidBootloaderModel device(config);
    std::vector<Bytes> heard;
    device.SetTransmit([&](std::span<const std::uint8_t> report) { heard.emplace_back(report.begin(), report.end()); });
    std::size_t answered = 0;
    for (const Line& line : exampleLines("hid-example", false)) {
        if (line.fromHost) {
            ASSERT_EQ(line.bytes.size(), 65U);
            heard.clear();
            answered = 0;
            device.ReceiveOutputReport(line.bytes);
        } else {
            ASSERT_LT(answered, heard.size()) << "the device did not answer";
            EXPECT_EQ(heard[answered++], line.bytes);
        }
    }
    Bytes data(64);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(device.flash().read(0x200, 64), data);
    EXPECT_EQ(device.counters().completes, 1U);
}

}  // namespace
}  // namespace tarvik::sim
