// tarvik-flash on the real platform, upgrading through the real serial link: its port is the
// slave side of a pseudo-terminal, and the simulated serial device sits on the master side.
#include <gtest/gtest.h>

#include <QJsonObject>

#include <map>
#include <string>

#include "flash_fixture.h"
#include "images.h"
#include "pty.h"
#include "sim/flash_memory.h"
#include "sim/serial_device_model.h"

namespace tarvik::testing {
namespace {

// The test key's handshake constants.
constexpr HandshakeKey kTestHandshake{0x9E37, 4660};
// The device's application talks at the boot loader's own 4800 bit/s, so every byte before the
// switch to the transfer speed is heard right however late the device's thread reads it: the
// speed the slave is set to is read when the bytes are.
constexpr std::uint32_t kAppRate = 4800;

// The device on the master side: the test key, the application at kAppRate, `faults`.
sim::SerialDeviceConfig deviceConfig(const sim::SerialDeviceFaults& faults = {}) {
    sim::SerialDeviceConfig config;
    config.appBaudRate = kAppRate;
    config.key = kTestHandshake;
    config.faults = faults;
    return config;
}

// On the real platform, with nothing of the simulated one.
std::map<std::string, std::string> realPlatform() { return {{"TARVIK_PLATFORM", ""}}; }

TEST(FlashOverPty, UpgradesThroughTheRealSerialLink) {
    TempDir dir;
    const std::size_t kSize = 5000;  // three blocks: 1792, 1792 and 1416 bytes
    const auto package = makePackage(dir, "serial", {"--serial", std::to_string(kAppRate)}, {}, kSize);
    ASSERT_TRUE(package);
    Pty pty;
    ASSERT_TRUE(pty.ok());

    MasterSideDevice device(pty, deviceConfig());
    // 750000 bit/s is a speed only termios2 can set.
    const ChildResult run = runFlash(dir, {package->string(), "--port", pty.slave(), "--speed", "750000", "--json"},
                                     realPlatform());
    device.Stop();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto events = jsonLines(run.out);
    ASSERT_TRUE(events && !events->empty()) << run.out;
    EXPECT_EQ(events->back(), (QJsonObject{{"event", "result"}, {"ok", true}}));

    const std::string data = firmware(kSize, 6);
    const auto image = sim::testing::makeImage({{0x0800, std::vector<std::uint8_t>(data.begin(), data.end())}});
    const auto mismatch = sim::flashMismatch(device.model().flash(), image);
    EXPECT_FALSE(mismatch) << *mismatch;
    const sim::SerialDeviceCounters& counters = device.model().counters();
    EXPECT_EQ(counters.enterBoots, 1u);
    EXPECT_EQ(counters.speedChanges, 1u);
    EXPECT_EQ(counters.blocksStored, 3u);
    EXPECT_EQ(counters.finishes, 1u);
    EXPECT_EQ(counters.garbledBytes, 0u);
}

TEST(FlashOverPty, ReportsARefusingDeviceAndAMissingPort) {
    TempDir dir;
    const auto package = makePackage(dir, "serial", {"--serial", std::to_string(kAppRate)});
    ASSERT_TRUE(package);
    Pty pty;
    ASSERT_TRUE(pty.ok());

    sim::SerialDeviceFaults refusing;
    refusing.refusedBlocks = {1, 2, 3};
    MasterSideDevice device(pty, deviceConfig(refusing));
    const ChildResult refused = runFlash(dir, {package->string(), "--port", pty.slave()}, realPlatform());
    device.Stop();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("upgrade 1 failed: no valid answer after 3 sendings of a frame (value 2)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(device.model().counters().blocksRefused, 3u);

    const ChildResult missing = runFlash(dir, {package->string(), "--port", "/dev/pts/999999"}, realPlatform());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("tarvik-flash: cannot open the serial port /dev/pts/999999: no such port"),
              std::string::npos)
        << missing.err;
}

TEST(FlashOverPty, UpgradesThroughTwoPortsAtOnce) {
    TempDir dir;
    const std::size_t kSize = 5000;
    const auto package = makePackage(dir, "serial", {"--serial", std::to_string(kAppRate)}, {}, kSize);
    ASSERT_TRUE(package);
    Pty first;
    Pty second;
    ASSERT_TRUE(first.ok() && second.ok());
    sim::SerialDeviceFaults refusing;
    refusing.refusedBlocks = {1, 2, 3};
    MasterSideDevice good(first, deviceConfig());
    MasterSideDevice bad(second, deviceConfig(refusing));
    const auto log = dir / "line.jsonl";
    const ChildResult run = runFlash(dir,
                                     {package->string(), "--port", first.slave(), "--port", second.slave(), "--speed",
                                      "750000", "--json", "--log", log.string()},
                                     realPlatform());
    good.Stop();
    bad.Stop();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    const auto events = jsonLines(run.out);
    ASSERT_TRUE(events) << run.out;
    std::map<std::string, bool> outcome;
    for (const QJsonObject& event : *events) {
        if (event["event"].toString() == "result") {
            outcome[event["node"].toString().toStdString()] = event["ok"].toBool();
        }
    }
    EXPECT_EQ(outcome, (std::map<std::string, bool>{{first.slave(), true}, {second.slave(), false}}));
    const auto records = jsonLines(readFile(log));
    ASSERT_TRUE(records && records->size() == 2u) << readFile(log);
    for (const QJsonObject& record : *records) {
        const bool passed = record["node"].toString().toStdString() == first.slave();
        EXPECT_EQ(record["result"].toString(), passed ? "passed" : "failed");
        EXPECT_EQ(record["link"].toString(), "serial");
        EXPECT_EQ(record["location"].toString(), "") << "a pseudo-terminal sits on no USB port";
    }

    const std::string data = firmware(kSize, 6);
    const auto image = sim::testing::makeImage({{0x0800, std::vector<std::uint8_t>(data.begin(), data.end())}});
    EXPECT_FALSE(sim::flashMismatch(good.model().flash(), image));
    EXPECT_EQ(good.model().counters().finishes, 1u);
    EXPECT_EQ(bad.model().counters().blocksRefused, 3u);
}

TEST(FlashOverPty, ListsAVirtualPortAndTakesItAsListed) {
    TempDir dir;
    const auto package = makePackage(dir, "serial", {"--serial", std::to_string(kAppRate)});
    ASSERT_TRUE(package);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    auto environment = realPlatform();
    environment["TARVIK_EXTRA_PORTS"] = pty.slave();

    const ChildResult list = runFlash(dir, {"--list", package->string()}, environment);
    EXPECT_EQ(list.status, 0);
    const std::string listed = "Virtual Port (" + pty.slave() + ")";
    EXPECT_NE(list.out.find("\n  " + listed + "\n"), std::string::npos) << list.out;

    MasterSideDevice device(pty, deviceConfig());
    const ChildResult run = runFlash(dir, {package->string(), "--port", listed}, environment);
    device.Stop();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(device.model().counters().finishes, 1u);
}

// With a public key in the key file, a package without a valid signature by it is refused before
// the password is asked for and before the port is opened: the device on the line hears nothing.
TEST(FlashOverPty, AKeyFileWithAPublicKeyRefusesWhatItsVendorDidNotSign) {
    TempDir dir;
    for (const char* name : {"vendor", "stranger"}) {
        ASSERT_EQ(runChild({TARVIK_PACK, "keygen", "-o", (dir / name).string()}).status, 0);
    }
    writeFile(dir / "signed.key",
              readFile(TARVIK_TEST_KEY_FILE) + "signature-public-key = " + readFile(dir / "vendor.public"));
    writeFile(dir / "password.txt", "pw\n");
    const std::vector<std::string> link{"--serial", std::to_string(kAppRate)};
    const auto signedBy = [&](const std::string& name, const std::string& signer) {
        const auto package =
            makePackage(dir, name, link, {"--password", "pw", "--signing-key", (dir / (signer + ".secret")).string()});
        EXPECT_TRUE(package);
        return package.value_or(std::filesystem::path{});
    };
    const auto unsigned_ = makePackage(dir, "unsigned", link, {"--password", "pw"});
    ASSERT_TRUE(unsigned_);
    const auto stranger = signedBy("stranger", "stranger");
    const auto altered = signedBy("altered", "vendor");
    std::string bytes = readFile(altered);
    bytes[bytes.size() - 5] ^= 0x10;
    writeFile(altered, bytes);
    const auto truncated = signedBy("truncated", "vendor");
    const std::string signature = readFile(truncated.string() + ".sig");
    writeFile(truncated.string() + ".sig", signature.substr(0, signature.size() - 1));

    Pty pty;
    ASSERT_TRUE(pty.ok());
    MasterSideDevice device(pty, deviceConfig());
    const struct {
        std::filesystem::path package;
        std::string reason;
    } rows[] = {
        {*unsigned_, "signature missing: no " + unsigned_->string() + ".sig"},
        {stranger, "signature not valid"},
        {altered, "signature not valid"},
        {truncated, "signature file " + truncated.string() + ".sig is not a signature"},
    };
    for (const auto& row : rows) {
        // No --password-file and no terminal: had the password come first, that would be the error.
        const ChildResult run = runFlash(dir, {"--key", (dir / "signed.key").string(), row.package.string(), "--port",
                                               pty.slave()},
                                         realPlatform());
        EXPECT_EQ(run.status, 2) << row.package;
        EXPECT_EQ(run.err.rfind("tarvik-flash: package " + row.package.string() + ": " + row.reason, 0), 0u)
            << run.err;
    }
    const ChildResult accepted =
        runFlash(dir, {"--key", (dir / "signed.key").string(), "--password-file", (dir / "password.txt").string(),
                       signedBy("good", "vendor").string(), "--port", pty.slave()},
                 realPlatform());
    device.Stop();
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    const sim::SerialDeviceCounters& counters = device.model().counters();
    EXPECT_EQ(counters.enterBoots, 1u) << "only the signed package reached the device";
    EXPECT_EQ(counters.handshakes, 1u);
    EXPECT_EQ(counters.finishes, 1u);
    EXPECT_EQ(counters.garbledBytes, 0u);
}

}  // namespace
}  // namespace tarvik::testing
