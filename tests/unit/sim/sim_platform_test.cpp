/*
 * Exercises the simulated platform through the interfaces host code uses: devices are plugged into
 * its world, then enumerated, opened and driven over HID and serial links, while a device monitor
 * records every arrival and removal. Waits that could block run on another thread or poll against
 * a 20 s deadline, so a hang fails the test instead of stopping the run. The HID tests cover
 * collection paths, the switch from application to boot loader, answers that reach every reader,
 * unplugging and the paced bus. The serial tests cover exclusive ports, line speed, removal and
 * device replacement, and the last tests cover the demo preset and stopping a monitor.
 */
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/frames.h"

namespace tarvik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Only a hang reaches this.
constexpr auto kDeadline = 20s;
// With this key the challenge 0x1234 is answered with 0x36A3, the value the HID and serial
// handshake checks below expect.
constexpr HandshakeKey kKey{3, 7};

// Device changes as a monitor reports them.
class Changes {
public:
    // The monitor starts as soon as the helper is built, so every change caused later in the test
    // is recorded, and a failing Start fails the test.
    explicit Changes(SimPlatform& platform) : monitor(platform.makeDeviceMonitor()) {
        EXPECT_TRUE(monitor->Start([this](const DeviceChange& change) {
            // The callback may run on another thread, so appends happen under the mutex that
            // waitFor holds while it checks the count.
            std::lock_guard lock(m);
            seen.push_back(change);
            // Wakes waitFor so it can check the count again.
            cv.notify_all();
        }));
    }
    // Waits until `count` changes have been seen and returns them.
    std::vector<DeviceChange> waitFor(std::size_t count) {
        std::unique_lock lock(m);
        // Gives up after the deadline even if fewer changes came; callers then assert on the size,
        // so a missing change fails an assertion rather than hanging.
        cv.wait_for(lock, kDeadline, [&] { return seen.size() >= count; });
        // Returns a copy of every change seen so far, which may be more than `count`.
        return seen;
    }
    void stop() { monitor->Stop(); }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<DeviceChange> seen;
    // Declared last, so it is built after, and destroyed before, the mutex, condition variable and
    // vector its callback uses.
    std::unique_ptr<DeviceMonitor> monitor;
};

bool isChange(const DeviceChange& change, DeviceChange::Kind kind, DeviceChange::DeviceClass deviceClass,
              const std::string& path) {
    // Paths are compared exactly, including letter case.
    return change.kind == kind && change.deviceClass == deviceClass && change.path == path;
}

HidApplicationConfig app() {
    HidApplicationConfig c;
    // The ids show up in the enumerated paths in lower-case hex, as vid_1234&pid_abcd.
    c.vendorId = 0x1234;
    c.productId = 0xABCD;
    return c;
}

HidBootloaderConfig bootLoader() {
    HidBootloaderConfig c;
    // The boot loaders plugged with this config enumerate as vid_5566&pid_0009, as the paths below
    // show.
    c.key = kKey;
    return c;
}

// A whole output report: `id`, then `frame`, then zeros.
Bytes report(std::uint8_t id, const Bytes& frame, std::size_t length = 65) {
    // The zeros pad the frame out to the report length, so `frame` must fit in `length` − 1 bytes;
    // report(2, hidEnterBootFrame(), 64) builds a report one byte short of the usual 65.
    Bytes out(length, 0);
    out[0] = id;
    std::copy(frame.begin(), frame.end(), out.begin() + 1);
    return out;
}

// Reads on another thread, so that a test that hangs fails instead.
int readWithin(HidConnection& connection, Bytes& into) {
    // The task holds `connection` and `into` by reference; get() below waits for it, so both
    // outlive the read.
    auto reading = std::async(std::launch::async, [&] { return connection.Read(into); });
    if (reading.wait_for(kDeadline) != std::future_status::ready) {
        // Shutdown ends the blocked Read, so the get() below returns instead of waiting for it
        // forever.
        connection.Shutdown();
        ADD_FAILURE() << "Read did not return";
    }
    return reading.get();
}

// Polls once a millisecond until the condition holds or the deadline passes, for state that
// changes after the call that caused it has returned.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SimPlatformHid, EnumeratesCollectionsWithMatchablePaths) {
    SimPlatform platform;
    // The application comes with the config of the boot loader it turns into; it enumerates as two
    // collections, col01 and col02, under one interface.
    platform.world().plugHidApplication(app(), bootLoader());
    HidBootloaderConfig small = bootLoader();
    small.outputReportLength = 33;
    // A boot loader with 33-byte output reports shows that report lengths are given per device;
    // its input reports stay 65 bytes.
    platform.world().plugHidBootloader(small);

    // Enumeration follows plug order: hid0's two collections first, then hid1.
    const auto all = platform.hid().Enumerate();
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0].path, "sim/hid0#vid_1234&pid_abcd&mi_00&col01");
    EXPECT_EQ(all[1].path, "sim/hid0#vid_1234&pid_abcd&mi_00&col02");
    EXPECT_EQ(all[1].vendorId, 0x1234);
    EXPECT_EQ(all[1].productId, 0xABCD);
    EXPECT_EQ(all[1].outputReportLength, 65);
    EXPECT_EQ(all[2].path, "sim/hid1#vid_5566&pid_0009");
    EXPECT_EQ(all[2].vendorId, 0x5566);
    EXPECT_EQ(all[2].outputReportLength, 33);
    EXPECT_EQ(all[2].inputReportLength, 65);

    ASSERT_TRUE(platform.hid().Query(all[1].path));
    EXPECT_EQ(platform.hid().Query(all[1].path)->outputReportLength, 65);
    // Upper case differs from the enumerated path, so the query finds nothing.
    EXPECT_FALSE(platform.hid().Query("SIM/HID0#VID_1234&PID_ABCD&MI_00&COL02"));  // paths compare exactly
    // Open takes the path, then read access, then write access, as the reader and writer checks
    // below show.
    EXPECT_EQ(platform.hid().Open("sim/hid9", true, true).error, HidOpenError::NotFound);
}

TEST(SimPlatformHid, EnterBootMakesTheDeviceReturnAsItsBootLoader) {
    SimPlatform platform;
    Changes changes(platform);
    const SimDeviceId id = platform.world().plugHidApplication(app(), bootLoader());
    // Opened for writing only, as sending EnterBoot needs no reads.
    auto opened = platform.hid().Open("sim/hid0#vid_1234&pid_abcd&mi_00&col02", false, true);
    ASSERT_TRUE(opened.connection);

    // Another command, or EnterBoot with a wrong length, changes nothing.
    EXPECT_TRUE(opened.connection->SetOutputReport(report(2, {0x55, 0xFF, 0x01, 0x00})));
    // A report of 64 bytes instead of 65 is refused.
    EXPECT_FALSE(opened.connection->SetOutputReport(report(2, hidEnterBootFrame(), 64)));
    EXPECT_EQ(platform.world().hidDevice(id)->mode, SimHidMode::Application);

    EXPECT_TRUE(opened.connection->SetOutputReport(report(2, hidEnterBootFrame())));
    // Once EnterBoot is taken the application's collections are gone, so writes on the old
    // connection fail and reads end with -1.
    EXPECT_FALSE(opened.connection->Write(report(2, hidEnterBootFrame())));  // the device has left
    Bytes in(65);
    EXPECT_EQ(opened.connection->Read(in), -1);

    using K = DeviceChange::Kind;
    using C = DeviceChange::DeviceClass;
    // Five changes: both collections arrive when plugged, both leave at EnterBoot, and the boot
    // loader arrives under a new index, hid1 rather than hid0.
    const auto seen = changes.waitFor(5);
    ASSERT_EQ(seen.size(), 5U);
    EXPECT_TRUE(isChange(seen[0], K::Arrival, C::HidInterface, "sim/hid0#vid_1234&pid_abcd&mi_00&col01"));
    EXPECT_TRUE(isChange(seen[1], K::Arrival, C::HidInterface, "sim/hid0#vid_1234&pid_abcd&mi_00&col02"));
    EXPECT_TRUE(isChange(seen[2], K::Removal, C::HidInterface, "sim/hid0#vid_1234&pid_abcd&mi_00&col01"));
    EXPECT_TRUE(isChange(seen[3], K::Removal, C::HidInterface, "sim/hid0#vid_1234&pid_abcd&mi_00&col02"));
    EXPECT_TRUE(isChange(seen[4], K::Arrival, C::HidInterface, "sim/hid1#vid_5566&pid_0009"));
    EXPECT_EQ(platform.world().hidDevice(id)->mode, SimHidMode::BootLoader);
    // Only the boot loader's single interface is left.
    EXPECT_EQ(platform.hid().Enumerate().size(), 1U);
}

TEST(SimPlatformHid, BootLoaderAnswersReachEveryReaderAndCompleteDecidesWhatFollows) {
    // A Complete with 0 keeps the device in its boot loader and records the 0; with 1 it restarts
    // into the application.
    for (const std::uint8_t singleRun : {std::uint8_t{0}, std::uint8_t{1}}) {
        SimPlatform platform;
        const SimDeviceId id = platform.world().plugHidApplication(app(), bootLoader());
        {
            auto toApp = platform.hid().Open("sim/hid0#vid_1234&pid_abcd&mi_00&col02", false, true);
            ASSERT_TRUE(toApp.connection->SetOutputReport(report(2, hidEnterBootFrame())));
        }
        // The mode changes after SetOutputReport returns, so the test polls for it.
        ASSERT_TRUE(eventually([&] { return platform.world().hidDevice(id)->mode == SimHidMode::BootLoader; }));
        const std::string path = "sim/hid1#vid_5566&pid_0009";
        auto reader = platform.hid().Open(path, true, false).connection;
        auto writer = platform.hid().Open(path, true, true).connection;
        ASSERT_TRUE(reader && writer);
        // A connection opened for reading only refuses to write.
        EXPECT_FALSE(reader->Write(report(0, hidHandshakeFrame(0x1234))));  // not opened for writing
        auto writeOnly = platform.hid().Open(path, false, true).connection;
        Bytes unread(65);
        // A connection opened for writing only returns -1 from Read at once.
        EXPECT_EQ(writeOnly->Read(unread), -1);

        // One handshake report gets one answer, and that answer is delivered to every connection
        // opened for reading, so the reader and the writer each read it.
        ASSERT_TRUE(writer->Write(report(0, hidHandshakeFrame(0x1234))));
        Bytes in(65);
        for (HidConnection* connection : {reader.get(), writer.get()}) {
            ASSERT_EQ(readWithin(*connection, in), 65);
            // The first seven bytes are report id 0 and the handshake answer, which carries 0x36A3
            // for the challenge 0x1234.
            EXPECT_EQ(Bytes(in.begin(), in.begin() + 7), (Bytes{0x00, 0xAA, 0xFF, 0x01, 0x02, 0x36, 0xA3}));
        }

        ASSERT_TRUE(writer->Write(report(0, hidCompleteFrame(singleRun))));
        // The answer is read even when the device restarts right after sending it.
        ASSERT_EQ(readWithin(*writer, in), 65);
        EXPECT_EQ(in[3], command::Complete);
        if (singleRun == 1) {
            // After a single-run Complete the boot loader leaves, so the next read ends with -1.
            EXPECT_EQ(readWithin(*writer, in), -1);
            EXPECT_TRUE(eventually([&] { return platform.world().hidDevice(id)->mode == SimHidMode::Application; }));
        } else {
            EXPECT_EQ(platform.world().hidDevice(id)->mode, SimHidMode::BootLoader);
            // completedWith records the argument of the Complete the boot loader took.
            EXPECT_EQ(platform.world().hidDevice(id)->completedWith, std::optional<std::uint8_t>(0));
        }
    }
}

TEST(SimPlatformHid, UnplugWakesABlockedReaderAndShutdownToo) {
    SimPlatform platform;
    Changes changes(platform);
    HidBootloaderConfig config = bootLoader();
    // The device disappears right after it takes its first data report.
    config.faults.unplugAfterDataReport = 1;
    const SimDeviceId id = platform.world().plugHidBootloader(config);
    auto connection = platform.hid().Open("sim/hid0#vid_5566&pid_0009", true, true).connection;
    ASSERT_TRUE(connection);
    Bytes in(65);

    // Shutdown ends a blocked Read.
    auto reading = std::async(std::launch::async, [&] { return connection->Read(in); });
    // Shutdown runs while the async Read may be blocked in it, and must end it.
    connection->Shutdown();
    ASSERT_EQ(reading.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(reading.get(), -1);
    // Reads after Shutdown keep returning -1 at once.
    EXPECT_EQ(connection->Read(in), -1);

    // The device vanishes after its first data report.
    auto second = platform.hid().Open("sim/hid0#vid_5566&pid_0009", true, true).connection;
    ASSERT_TRUE(second->Write(report(0, hidHandshakeFrame(1))));
    ASSERT_EQ(readWithin(*second, in), 65);
    // BeginSegment at address 0 with length 128 announces two 64-byte data reports; only the first
    // is sent before the device vanishes.
    ASSERT_TRUE(second->Write(report(0, hidBeginSegmentFrame(0, 128))));
    ASSERT_EQ(readWithin(*second, in), 65);
    // The first data report is still taken, so its 64 bytes stay in flash; the unplug follows it,
    // so the read ends with -1 and the next write fails.
    EXPECT_TRUE(second->Write(report(0, Bytes(64, 1))));
    EXPECT_EQ(readWithin(*second, in), -1);
    EXPECT_FALSE(second->Write(report(0, Bytes(64, 1))));
    EXPECT_EQ(platform.world().hidDevice(id)->mode, SimHidMode::Unplugged);
    EXPECT_EQ(platform.world().hidDevice(id)->flash.writtenBytes(), 64U);
    // The two changes are the boot loader's arrival when plugged and its removal after the data
    // report.
    const auto seen = changes.waitFor(2);
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[1].kind, DeviceChange::Kind::Removal);
    // Unplugging a device that is already unplugged returns false.
    EXPECT_FALSE(platform.world().unplugHid(id));
    EXPECT_TRUE(platform.hid().Enumerate().empty());
}

// Two boot loaders at once on a bus of 1 ms frames: each takes one report per frame, so a stream
// of reports to one device lasts at least a frame per report after the first, and neither device
// loses a report to the other's frames.
TEST(SimPlatformHid, APacedBusCarriesOneReportPerFrameToEachDevice) {
    // Each device gets a segment of 20 × 64 = 1280 bytes.
    constexpr std::size_t kReports = 20;
    SimPlatform platform;
    // The frame length is set before either device is plugged.
    platform.world().setHidFrameLength(1ms);
    std::vector<SimDeviceId> ids;
    std::vector<std::unique_ptr<HidConnection>> links;
    for (int i = 0; i < 2; ++i) {
        ids.push_back(platform.world().plugHidBootloader(bootLoader()));
        // The devices enumerate as hid0 and hid1 in plug order.
        links.push_back(platform.hid().Open("sim/hid" + std::to_string(i) + "#vid_5566&pid_0009", true, true).connection);
        ASSERT_TRUE(links.back());
    }
    std::vector<std::future<std::chrono::steady_clock::duration>> streams;
    for (std::size_t i = 0; i < links.size(); ++i) {
        // `i` is captured by value so each thread keeps its own device index; `links` is shared by
        // reference and not changed while the threads run.
        streams.push_back(std::async(std::launch::async, [&, i] {
            HidConnection& link = *links[i];
            Bytes in(65);
            EXPECT_TRUE(link.Write(report(0, hidHandshakeFrame(1))));
            EXPECT_EQ(link.Read(in), 65);
            EXPECT_TRUE(link.Write(report(0, hidBeginSegmentFrame(0, kReports * 64))));
            EXPECT_EQ(link.Read(in), 65);
            // Timing starts after the handshake and BeginSegment exchanges, so only the
            // data-report writes are measured.
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t n = 0; n < kReports; ++n) {
                // The fill byte n + i differs between reports and between the two devices.
                EXPECT_TRUE(link.Write(report(0, Bytes(64, static_cast<std::uint8_t>(n + i)))));
            }
            return std::chrono::steady_clock::now() - start;
        }));
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        ASSERT_EQ(streams[i].wait_for(kDeadline), std::future_status::ready);
        // The first report may go in the current frame, so 20 reports take at least 19 frame
        // steps: 19 ms at 1 ms a frame.
        EXPECT_GE(streams[i].get(), (kReports - 1) * 1ms) << "device " << i;
        const auto device = platform.world().hidDevice(ids[i]);
        // Every report reached its device: none was lost to the other device's frames.
        EXPECT_EQ(device->counters.dataReports, kReports);
        EXPECT_EQ(device->flash.writtenBytes(), kReports * 64);
    }
}

// The frame a device's latest report was given is the one its write completed in: after the write
// was handed over, no later than it returned, and a whole number of frames after the one before.
// An unpaced bus gives no frames.
TEST(SimPlatformHid, TheLastFrameIsTheOneTheWriteCompletedIn) {
    SimPlatform platform;
    const SimDeviceId unpaced = platform.world().plugHidBootloader(bootLoader());
    auto unpacedLink = platform.hid().Open("sim/hid0#vid_5566&pid_0009", true, true).connection;
    ASSERT_TRUE(unpacedLink);
    ASSERT_TRUE(unpacedLink->Write(report(0, hidHandshakeFrame(1))));
    // A write on an unpaced bus gives the device no frame.
    EXPECT_FALSE(platform.world().lastHidFrame(unpaced));

    platform.world().setHidFrameLength(1ms);
    const SimDeviceId id = platform.world().plugHidBootloader(bootLoader());
    // A newly plugged device has no frame before its first write, and an id with no device gives
    // none either.
    EXPECT_FALSE(platform.world().lastHidFrame(id));
    EXPECT_FALSE(platform.world().lastHidFrame(id + 1));
    auto link = platform.hid().Open("sim/hid1#vid_5566&pid_0009", true, true).connection;
    ASSERT_TRUE(link);
    std::optional<std::chrono::steady_clock::time_point> previous;
    for (int n = 0; n < 5; ++n) {
        const auto handedOver = std::chrono::steady_clock::now();
        ASSERT_TRUE(link->Write(report(0, hidHandshakeFrame(1))));
        const auto returned = std::chrono::steady_clock::now();
        const auto frame = platform.world().lastHidFrame(id);
        ASSERT_TRUE(frame);
        // The frame lies strictly after the write was handed over.
        EXPECT_GT(*frame, handedOver);
        EXPECT_LE(*frame, returned);
        if (previous) {
            const std::chrono::steady_clock::duration apart = *frame - *previous;
            EXPECT_GE(apart, 1ms);
            // Frames are whole milliseconds apart: 3 ms passes, 2.5 ms would not.
            EXPECT_EQ(apart % 1ms, apart.zero());
        }
        previous = frame;
    }
}

// A write waits for its frame; the link's shutdown or the device's removal ends the wait, and the
// report never reaches the device.
TEST(SimPlatformHid, AWriteWaitingForItsFrameEndsUndeliveredOnShutdownOrUnplug) {
    for (const bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplug" : "shutdown");
        SimPlatform platform;
        // A frame longer than any test: the write is still waiting when it is cut short.
        platform.world().setHidFrameLength(std::chrono::hours(1));
        const SimDeviceId id = platform.world().plugHidBootloader(bootLoader());
        auto link = platform.hid().Open("sim/hid0#vid_5566&pid_0009", true, true).connection;
        ASSERT_TRUE(link);
        auto writing = std::async(std::launch::async, [&] { return link->Write(report(0, hidHandshakeFrame(1))); });
        // After 20 ms the write has not returned, so it is waiting for its frame.
        EXPECT_EQ(writing.wait_for(20ms), std::future_status::timeout);
        if (unplug) {
            ASSERT_TRUE(platform.world().unplugHid(id));
        } else {
            link->Shutdown();
        }
        ASSERT_EQ(writing.wait_for(kDeadline), std::future_status::ready);
        EXPECT_FALSE(writing.get());
        // No frame was counted, so the report never reached the device.
        EXPECT_EQ(platform.world().hidDevice(id)->counters.frames, 0U);
    }
}

// A serial device with the shared key whose application listens at `appRate`.
SerialDeviceConfig serialDevice(std::uint32_t appRate = 9600) {
    SerialDeviceConfig c;
    c.appBaudRate = appRate;
    c.key = kKey;
    return c;
}

// The serial version of the HID readWithin above: a Read that hangs is ended by Shutdown and fails
// the test.
int readWithin(SerialConnection& connection, Bytes& into) {
    auto reading = std::async(std::launch::async, [&] { return connection.Read(into); });
    if (reading.wait_for(kDeadline) != std::future_status::ready) {
        connection.Shutdown();
        ADD_FAILURE() << "Read did not return";
    }
    return reading.get();
}

TEST(SimPlatformSerial, PortsAreExclusiveAndOpenOnesAreNotListed) {
    SimPlatform platform;
    const std::string first = platform.world().addSerialPort(serialDevice());
    const std::string second = platform.world().addSerialPort(serialDevice());
    // Port names are numbered from sim1.
    EXPECT_EQ(first, "sim1");
    auto listed = platform.serial().ListPorts();
    ASSERT_EQ(listed.size(), 2U);
    // The friendly name wraps the port name.
    EXPECT_EQ(listed[0].friendlyName, "Simulated Port (sim1)");
    EXPECT_EQ(listed[0].portName, "sim1");

    auto opened = platform.serial().Open("sim1", 9600);
    ASSERT_TRUE(opened.connection);
    // An open port can't be opened again, and it is left out of the listing while it is open.
    EXPECT_EQ(platform.serial().Open("sim1", 9600).error, SerialOpenError::Busy);
    EXPECT_EQ(platform.serial().Open("sim7", 9600).error, SerialOpenError::NotFound);
    // A rate of 0 is refused with Other, not NotFound.
    EXPECT_EQ(platform.serial().Open(second, 0).error, SerialOpenError::Other);
    listed = platform.serial().ListPorts();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].portName, second);
    // hostRate is the rate the connection was opened at.
    EXPECT_EQ(platform.world().serialPort("sim1")->hostRate, 9600U);

    // Shutdown frees the port, which is listed again and can be reopened.
    opened.connection->Shutdown();
    EXPECT_EQ(platform.serial().ListPorts().size(), 2U);
    EXPECT_TRUE(platform.serial().Open("sim1", 9600).connection);
}

TEST(SimPlatformSerial, BytesReachTheDeviceAtTheConnectionsSpeed) {
    // The same exchange runs on an unpaced and on a paced line, and must give the same bytes.
    for (const bool paced : {false, true}) {
        SimPlatform platform;
        SerialLineOptions line;
        line.paced = paced;
        const std::string name = platform.world().addSerialPort(serialDevice(115200), line);
        auto connection = platform.serial().Open(name, 115200).connection;
        ASSERT_TRUE(connection);

        // Write counts every byte handed over, also the ones the device loses at a wrong speed, as
        // the wake byte below shows.
        EXPECT_EQ(connection->Write(serialEnterBootFrame()), 6);
        EXPECT_EQ(platform.world().serialPort(name)->mode, SerialDeviceMode::BootLoader);
        EXPECT_EQ(connection->Write(Bytes{kWakeByte}), 1);  // still at 115200: lost
        EXPECT_EQ(platform.world().serialPort(name)->counters.wakeBytes, 0U);
        // 4800 bit/s is the rate the boot loader listens at.
        ASSERT_TRUE(connection->SetBaudRate(4800));
        EXPECT_EQ(connection->Write(Bytes{kWakeByte}), 1);
        EXPECT_EQ(connection->Write(serialHandshakeFrame(0x1234)), 8);

        // The wake reply and the handshake answer arrive in order, in one or more chunks.
        Bytes received;
        Bytes buffer(2048);
        // The nine bytes, a one-byte wake reply and an eight-byte handshake answer, may arrive
        // over several reads.
        while (received.size() < 9) {
            const int n = readWithin(*connection, buffer);
            ASSERT_GT(n, 0);
            received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        }
        EXPECT_EQ(received, (Bytes{0xA5, 0xAA, 0xFF, 0x01, 0x00, 0x02, 0x36, 0xA3, 0xDB})) << "paced " << paced;
        // A byte lost at the wrong speed still leaves no error flags on the host side.
        EXPECT_FALSE(connection->TakeErrorFlags());
        // A rate of 0 is refused.
        EXPECT_FALSE(connection->SetBaudRate(0));
    }
}

TEST(SimPlatformSerial, UnpluggingEndsTheConnectionAndIsReported) {
    SimPlatform platform;
    Changes changes(platform);
    SerialDeviceConfig config = serialDevice();
    config.startInBootLoader = true;
    // The device starts in its boot loader and unplugs at its first frame, the handshake below;
    // that Write still reports 8 bytes, then the read ends with -1 and writes fail.
    config.faults.unplugAtFrame = 1;
    const std::string faulty = platform.world().addSerialPort(config);
    const std::string pulled = platform.world().addSerialPort(serialDevice());

    auto connection = platform.serial().Open(faulty, 4800).connection;
    EXPECT_EQ(connection->Write(serialHandshakeFrame(1)), 8);
    Bytes buffer(64);
    EXPECT_EQ(readWithin(*connection, buffer), -1);
    EXPECT_EQ(connection->Write(serialHandshakeFrame(1)), -1);
    EXPECT_FALSE(platform.world().serialPort(faulty)->present);

    auto other = platform.serial().Open(pulled, 9600).connection;
    // The Read is blocked on the other port when that port is removed, and the removal must end it
    // with -1.
    auto reading = std::async(std::launch::async, [&] { return other->Read(buffer); });
    EXPECT_TRUE(platform.world().removeSerialPort(pulled));
    ASSERT_EQ(reading.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(reading.get(), -1);
    // Both ports are gone, and the removed port can no longer be opened.
    EXPECT_TRUE(platform.serial().ListPorts().empty());
    EXPECT_EQ(platform.serial().Open(pulled, 9600).error, SerialOpenError::NotFound);

    using K = DeviceChange::Kind;
    using C = DeviceChange::DeviceClass;
    // Arrivals and removals are reported in the order they happened, with each port's name as its
    // path.
    const auto seen = changes.waitFor(4);
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_TRUE(isChange(seen[0], K::Arrival, C::SerialPort, faulty));
    EXPECT_TRUE(isChange(seen[1], K::Arrival, C::SerialPort, pulled));
    EXPECT_TRUE(isChange(seen[2], K::Removal, C::SerialPort, faulty));
    EXPECT_TRUE(isChange(seen[3], K::Removal, C::SerialPort, pulled));
}

TEST(SimPlatformSerial, ReplacingTheDeviceGivesAFreshOneOnTheSamePort) {
    SimPlatform platform;
    SerialDeviceConfig config = serialDevice();
    config.startInBootLoader = true;
    const std::string name = platform.world().addSerialPort(config);
    // Starting in the boot loader, the device listens at 4800 bit/s; the block below is stored
    // without a handshake first.
    auto connection = platform.serial().Open(name, 4800).connection;
    Bytes block;
    ASSERT_TRUE(writeWriteBlockFrame(block, 0, Bytes{1, 2}));
    connection->Write(block);
    EXPECT_EQ(platform.world().serialPort(name)->flash.writtenBytes(), 2U);
    // The replacement has empty flash and the new application rate but keeps the port name; an
    // unknown port name returns false.
    EXPECT_TRUE(platform.world().replaceSerialDevice(name, serialDevice(57600)));
    EXPECT_EQ(platform.world().serialPort(name)->flash.writtenBytes(), 0U);
    EXPECT_EQ(platform.world().serialPort(name)->deviceRate, 57600U);
    EXPECT_FALSE(platform.world().replaceSerialDevice("sim9", config));
}

TEST(SimWorld, DemoPresetPlugsThePackagesDeviceOnBothLinks) {
    SimPlatform platform;
    DemoPreset preset;
    preset.vendorId = 0x0483;
    preset.productId = 0x5750;
    preset.serialAppBaudRate = 38400;
    preset.key = kKey;
    // The preset plugs a HID application with two collections and one serial port whose
    // application listens at 38400 bit/s.
    platform.world().addDemoDevices(preset);

    const auto hid = platform.hid().Enumerate();
    ASSERT_EQ(hid.size(), 2U);
    EXPECT_EQ(hid[1].path, "sim/hid0#vid_0483&pid_5750&mi_00&col02");
    const auto ports = platform.serial().ListPorts();
    ASSERT_EQ(ports.size(), 1U);
    // The port is opened at the preset's application rate, so the EnterBoot frame is heard.
    auto connection = platform.serial().Open(ports[0].portName, 38400).connection;
    ASSERT_TRUE(connection);
    connection->Write(serialEnterBootFrame());
    EXPECT_EQ(platform.world().serialPort(ports[0].portName)->mode, SerialDeviceMode::BootLoader);
}

TEST(SimWorld, DemoHidDeviceIsSwappedForAFreshOneOnlyAfterASeriesUpgrade) {
    using K = DeviceChange::Kind;
    using C = DeviceChange::DeviceClass;
    for (const std::uint8_t singleRun : {std::uint8_t{0}, std::uint8_t{1}}) {
        SimPlatform platform;
        Changes changes(platform);
        DemoPreset preset;
        preset.vendorId = 0x1234;
        preset.productId = 0xABCD;
        preset.key = kKey;
        // Short delays keep the device swaps quick.
        preset.reenumerationDelay = 1ms;
        preset.nextDeviceDelay = 1ms;
        platform.world().addDemoDevices(preset);
        {
            auto toApp = platform.hid().Open("sim/hid0#vid_1234&pid_abcd&mi_00&col02", false, true);
            ASSERT_TRUE(toApp.connection->SetOutputReport(report(2, hidEnterBootFrame())));
        }
        // col01 and col02 arrive (and the serial port), leave, and the boot loader arrives.
        ASSERT_EQ(changes.waitFor(6).size(), 6U);
        const std::string bootPath = "sim/hid1#vid_5566&pid_0009";
        {
            auto link = platform.hid().Open(bootPath, true, true).connection;
            ASSERT_TRUE(link);
            // Complete with 0 asks for a swap to a fresh device; with 1 the same device restarts.
            ASSERT_TRUE(link->Write(report(0, hidCompleteFrame(singleRun))));
            Bytes in(65);
            ASSERT_EQ(readWithin(*link, in), 65);
        }
        // Nine changes: the six so far, then the boot loader's removal and the arrival of both
        // application collections as hid2.
        const auto seen = changes.waitFor(9);
        ASSERT_EQ(seen.size(), 9U) << "singleRun " << int(singleRun);
        if (singleRun == 0) {
            // The upgraded boot loader leaves, and a new device comes in application mode.
            EXPECT_TRUE(isChange(seen[6], K::Removal, C::HidInterface, bootPath));
            EXPECT_TRUE(isChange(seen[7], K::Arrival, C::HidInterface, "sim/hid2#vid_1234&pid_abcd&mi_00&col01"));
            EXPECT_TRUE(isChange(seen[8], K::Arrival, C::HidInterface, "sim/hid2#vid_1234&pid_abcd&mi_00&col02"));
            const auto fresh = platform.hid().Query("sim/hid2#vid_1234&pid_abcd&mi_00&col02");
            ASSERT_TRUE(fresh);
            // The fresh device answers EnterBoot and is swapped in its turn: the series goes on.
            auto toApp = platform.hid().Open(fresh->path, false, true);
            ASSERT_TRUE(toApp.connection->SetOutputReport(report(2, hidEnterBootFrame())));
            const auto next = changes.waitFor(12);
            ASSERT_EQ(next.size(), 12U);
            EXPECT_TRUE(isChange(next[11], K::Arrival, C::HidInterface, "sim/hid3#vid_5566&pid_0009"));
            // Device id 1 is the one the preset plugged; once swapped out it stays unplugged,
            // while a fresh device carries on the series.
            EXPECT_EQ(platform.world().hidDevice(1)->mode, SimHidMode::Unplugged);
        } else {
            // A single run: the same device restarts into its new application, and stays.
            EXPECT_TRUE(isChange(seen[6], K::Removal, C::HidInterface, bootPath));
            EXPECT_TRUE(isChange(seen[7], K::Arrival, C::HidInterface, "sim/hid2#vid_1234&pid_abcd&mi_00&col01"));
            EXPECT_TRUE(isChange(seen[8], K::Arrival, C::HidInterface, "sim/hid2#vid_1234&pid_abcd&mi_00&col02"));
            // After a single run, id 1 is the same device, back in application mode.
            EXPECT_EQ(platform.world().hidDevice(1)->mode, SimHidMode::Application);
            // Only the restarted device's two collections are enumerated.
            EXPECT_EQ(platform.hid().Enumerate().size(), 2U);
        }
    }
}

TEST(SimDeviceMonitor, StopEndsCallbacksAlsoFromInsideOne) {
    SimPlatform platform;
    auto monitor = platform.makeDeviceMonitor();
    std::promise<void> stopped;
    int calls = 0;
    ASSERT_TRUE(monitor->Start([&](const DeviceChange&) {
        ++calls;
        // Stop is called from inside the callback; it must return and stop later reports.
        monitor->Stop();
        stopped.set_value();
    }));
    // A monitor that is already started refuses a second Start.
    EXPECT_FALSE(monitor->Start([](const DeviceChange&) {}));
    platform.world().addSerialPort(serialDevice());
    ASSERT_EQ(stopped.get_future().wait_for(kDeadline), std::future_status::ready);
    // This port is added after Stop, so it brings no callback and `calls` stays 1.
    platform.world().addSerialPort(serialDevice());
    monitor.reset();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarvik::sim
