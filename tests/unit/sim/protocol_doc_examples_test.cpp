// Replays the worked sessions of docs/protocol.md against the simulated devices, so the document's
// bytes are the bytes the house's devices speak.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/hid_device_models.h"
#include "sim/serial_device_model.h"
#include "protocol_doc_examples.h"

namespace tarvik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::protocolExample;

// The key uses the multiplier and addend the document's examples are worked with, so the handshake
// answers in the replayed sessions come out as the document writes them.
constexpr HandshakeKey kDocKey{test::kExampleMultiplier, test::kExampleAddend};

TEST(ProtocolDocExamples, SerialSessionReplays) {
    SerialDeviceConfig config;
    config.appBaudRate = 9600;
    config.key = kDocKey;
    SerialDeviceModel device(config);
    Bytes heard;
    std::uint32_t heardRate = 0;
    // The callback records the rate the device listens at when it sends, so an answer that leaves
    // before a speed change is checked against the old rate.
    device.SetTransmit([&](std::span<const std::uint8_t> bytes) {
        heard.insert(heard.end(), bytes.begin(), bytes.end());
        heardRate = device.listeningRate();
    });
    for (const test::ExampleLine& line : protocolExample(TARVIK_PROTOCOL_DOC, "serial-example", true)) {
        if (line.fromHost) {
            // Clearing here makes each device line compare against only what the latest host line
            // drew from the device.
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
    // Indexes the next recorded report to compare, so one host report may be followed by several
    // device lines in the document.
    std::size_t answered = 0;
    for (const test::ExampleLine& line : protocolExample(TARVIK_PROTOCOL_DOC, "hid-example", false)) {
        if (line.fromHost) {
            // A host line must be a whole 65-byte output report, the report id followed by 64
            // bytes.
            ASSERT_EQ(line.bytes.size(), 65U);
            heard.clear();
            answered = 0;
            device.ReceiveOutputReport(line.bytes);
        } else {
            ASSERT_LT(answered, heard.size()) << "the device did not answer";
            EXPECT_EQ(heard[answered++], line.bytes);
        }
    }
    // The session is expected to leave the bytes 0, 1, …, 63 at address 0x200.
    Bytes data(64);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(device.flash().read(0x200, 64), data);
    EXPECT_EQ(device.counters().completes, 1U);
}

}  // namespace
}  // namespace tarvik::sim
