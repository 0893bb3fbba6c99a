/*
 * Tests SerialLink against a fake backend whose one FakePort stands for the far end of the wire.
 * Tests push byte chunks into its input queue, flip its knobs to hold, fail or partly take writes,
 * and read back a log of the calls the link made on the connection. FakeSerialConnection parks
 * Read and Write on the port's condition variable, so the link's threads wait there until a test
 * changes a knob through Push or Set, which wake every waiter. RecordingSink turns the link's
 * callbacks into events the test waits for.
 */
#include "links/serial_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "event_log.h"

namespace tarvik {
namespace {

using testing_links::kHangDeadline;
using Bytes = std::vector<std::uint8_t>;

// The port's far end and a log of what the link asked of the connection, in order.
struct FakePort {
    // Rechecks done on every notify under the port mutex and returns false only if kHangDeadline
    // passes first, so an assertion on it fails instead of hanging the test.
    bool WaitUntil(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangDeadline, done);
    }
    // Each pushed chunk is returned whole by a single Read; notifying after the lock is dropped
    // wakes a Read parked on an empty queue.
    void Push(Bytes bytes) {
        {
            const std::lock_guard lock(mutex);
            input.push_back(std::move(bytes));
        }
        changed.notify_all();
    }
    // Takes a reference to one of this port's flags, writes it under the mutex so it cannot race
    // with the waits that read it, then wakes all waiters so blocked Reads and Writes recheck it.
    void Set(bool& knob, bool value) {
        {
            const std::lock_guard lock(mutex);
            knob = value;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Bytes> input;
    // Entries in call order, such as "open:9600", "purge" or "write:2"; Read adds nothing, so
    // received bytes show only in the sink's events.
    std::vector<std::string> log;
    // While true, each Write blocks after logging itself, which keeps one write in flight for as
    // long as a test needs.
    bool holdWrites = false;
    // Makes a Write return -1 once it is released.
    bool failWrites = false;
    // The port went away: reads end as after a hang-up.
    bool gone = false;
    // Bytes a StartWrite takes at once; -1 makes it fail. The default takes none.
    int startTakes = 0;
    // Reported by the next TakeErrorFlags, which also clears it, so one setting is seen once.
    bool errorFlags = false;
    // Writes logged and still blocked; a test waits for 1 to know the link's write has reached the
    // connection.
    int writesInFlight = 0;
    // Chunks dequeued by Read, letting a test see that bytes were read before the sink received
    // them.
    int readsTaken = 0;
    int connectionsOpened = 0;
    // Raised by Open and lowered by the connection's destructor; 0 means every connection opened
    // so far has been destroyed.
    int liveConnections = 0;
    // liveConnections as it stood just before each Open; {0, 0} shows a reopen found the earlier
    // connection already destroyed.
    std::vector<int> liveConnectionsAtOpen;
};

// Connection whose blocking calls wait on the shared port state; besides a knob change, Shutdown
// is the only thing that releases a Read or Write parked there.
class FakeSerialConnection final : public SerialConnection {
public:
    explicit FakeSerialConnection(FakePort& port) : port_(port) {}
    ~FakeSerialConnection() override {
        {
            const std::lock_guard lock(port_.mutex);
            --port_.liveConnections;
        }
        port_.changed.notify_all();
    }

    // Blocks until shutdown, the port going away, or a queued chunk. The first two return -1 as a
    // hang-up would. Otherwise it takes exactly one chunk and copies it into buffer, which must
    // hold at least that many bytes.
    int Read(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(port_.mutex);
        port_.changed.wait(lock, [&] { return shutdown_ || port_.gone || !port_.input.empty(); });
        if (shutdown_ || port_.gone) {
            return -1;
        }
        const Bytes next = std::move(port_.input.front());
        port_.input.pop_front();
        ++port_.readsTaken;
        // Wakes tests waiting on readsTaken.
        port_.changed.notify_all();
        std::copy(next.begin(), next.end(), buffer.begin());
        return static_cast<int>(next.size());
    }
    // Logs the size and counts itself in flight before waiting, so the log shows the write even
    // while holdWrites holds it. Once released it returns -1 on failWrites or shutdown, else the
    // whole size; an empty span logs "write:0".
    int Write(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(port_.mutex);
        port_.log.push_back("write:" + std::to_string(bytes.size()));
        ++port_.writesInFlight;
        port_.changed.notify_all();
        port_.changed.wait(lock, [&] { return shutdown_ || !port_.holdWrites; });
        --port_.writesInFlight;
        port_.changed.notify_all();
        return port_.failWrites || shutdown_ ? -1 : static_cast<int>(bytes.size());
    }
    // Models bytes taken at once. A setting of 0 returns 0 and logs nothing, a negative one
    // returns -1, and any other takes startTakes capped at the span's size: startTakes 5 on 7
    // bytes returns 5 and logs "start:5".
    int StartWrite(std::span<const std::uint8_t> bytes) override {
        const std::lock_guard lock(port_.mutex);
        if (port_.startTakes == 0) {
            return 0;
        }
        const int taken = port_.startTakes < 0 ? -1 : std::min(port_.startTakes, static_cast<int>(bytes.size()));
        port_.log.push_back("start:" + std::to_string(taken));
        return taken;
    }
    bool SetBaudRate(std::uint32_t rate) override {
        const std::lock_guard lock(port_.mutex);
        port_.log.push_back("rate:" + std::to_string(rate));
        return true;
    }
    bool TakeErrorFlags() override {
        const std::lock_guard lock(port_.mutex);
        // exchange hands back the flag and clears it in one step under the lock.
        return std::exchange(port_.errorFlags, false);
    }
    void PurgeOutput() override {
        const std::lock_guard lock(port_.mutex);
        port_.log.push_back("purge");
    }
    // Sets the flag under the mutex, then wakes all waiters so a Read or Write blocked on this
    // connection returns -1.
    void Shutdown() override {
        {
            const std::lock_guard lock(port_.mutex);
            shutdown_ = true;
        }
        port_.changed.notify_all();
    }

private:
    FakePort& port_;
    bool shutdown_ = false;  // guarded by the port's mutex
};

class FakeSerialBackend final : public SerialBackend {
public:
    std::vector<SerialPortInfo> ListPorts() override { return {}; }
    // Only "ttyUSB0" opens. Any other name, the empty one included, returns no connection and
    // whatever openError is set to, and logs nothing.
    SerialOpenResult Open(const std::string& portName, std::uint32_t baudRate) override {
        if (portName != "ttyUSB0") {
            return {nullptr, openError};
        }
        const std::lock_guard lock(port.mutex);
        // Recorded before the increment, so each entry counts only the earlier connections still
        // alive.
        port.liveConnectionsAtOpen.push_back(port.liveConnections);
        ++port.liveConnections;
        ++port.connectionsOpened;
        port.log.push_back("open:" + std::to_string(baudRate));
        return {std::make_unique<FakeSerialConnection>(port), SerialOpenError::None};
    }

    FakePort port;
    SerialOpenError openError = SerialOpenError::NotFound;
};

// Records each sink callback as an event string. The optional hooks run first, on the thread the
// link calls from, so a hook that closes the link runs before the event a test waits for is
// recorded.
class RecordingSink final : public SerialLinkSink, public testing_links::EventLog {
public:
    void OnReceived(std::span<const std::uint8_t> bytes) override {
        if (onReceived) {
            onReceived();
        }
        Record("rx:" + std::to_string(bytes.size()));
    }
    void OnWriteComplete(std::size_t count) override {
        if (onComplete) {
            onComplete();
        }
        Record("done:" + std::to_string(count));
    }
    void OnWriteFailed() override { Record("failed"); }
    void OnPortGone() override { Record("gone"); }

    std::function<void()> onReceived;
    std::function<void()> onComplete;
};

class SerialLinkTest : public testing::Test {
protected:
    // Copies under the mutex because connection calls on the link's threads append to the log
    // concurrently.
    std::vector<std::string> Log() {
        const std::lock_guard lock(backend.port.mutex);
        return backend.port.log;
    }

    FakeSerialBackend backend;
    RecordingSink sink;
    // Declared after backend and sink so it is built after them and destroyed before them.
    SerialLink link{backend, sink};
};

// holdWrites keeps the 7-byte write inside Write, so a second Write is refused while one is
// outstanding. Once released, it completes as done:7.
TEST_F(SerialLinkTest, WritesCompleteWithTheirByteCountOneAtATime) {
    backend.port.holdWrites = true;
    ASSERT_TRUE(link.Open("ttyUSB0", 115200));
    ASSERT_TRUE(link.Write(Bytes(7, 0x55)));
    ASSERT_TRUE(backend.port.WaitUntil([&] { return backend.port.writesInFlight == 1; }));
    EXPECT_FALSE(link.Write(Bytes{0x5A}));
    backend.port.Set(backend.port.holdWrites, false);
    ASSERT_TRUE(sink.WaitForEvents(1));
    ASSERT_TRUE(link.Write(Bytes{}));  // an empty write completes with 0 bytes
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"done:7", "done:0"}));
    // One byte past kBufferSize is refused before reaching the connection, since the log ends with
    // write:0.
    EXPECT_FALSE(link.Write(Bytes(SerialLink::kBufferSize + 1, 0)));
    EXPECT_EQ(Log(), (std::vector<std::string>{"open:115200", "write:7", "write:0"}));
}

TEST_F(SerialLinkTest, WhatTheSystemTakesAtOnceIsNotWrittenAgain) {
    ASSERT_TRUE(link.Open("ttyUSB0", 115200));
    struct Case {
        int takes;
        std::size_t size;
        std::string start;
        std::string write;
    };
    const Case cases[] = {
        {5, 7, "start:5", "write:2"},   // the write-completion thread writes the rest
        {9, 9, "start:9", "write:0"},   // and with nothing left only waits for the completion
        {-1, 3, "start:-1", "write:3"}, // a start that fails leaves the whole write to it
    };
    std::size_t events = 0;
    std::vector<std::string> expected = {"open:115200"};
    // startTakes is set under the mutex before each write. Whatever StartWrite took, the
    // completion reports the whole size.
    for (const Case& c : cases) {
        {
            const std::lock_guard lock(backend.port.mutex);
            backend.port.startTakes = c.takes;
        }
        ASSERT_TRUE(link.Write(Bytes(c.size, 0x55)));
        ASSERT_TRUE(sink.WaitForEvents(++events));
        EXPECT_EQ(sink.events().back(), "done:" + std::to_string(c.size)) << c.start;
        expected.push_back(c.start);
        expected.push_back(c.write);
    }
    EXPECT_EQ(Log(), expected);
}

TEST_F(SerialLinkTest, ErrorFlagsDropPendingOutputBeforeTheNextWrite) {
    ASSERT_TRUE(link.Open("ttyUSB0", 9600));
    // Set before the first write, so the link purges ahead of it. TakeErrorFlags clears the flag,
    // so the second write goes out without a purge.
    backend.port.Set(backend.port.errorFlags, true);
    ASSERT_TRUE(link.Write(Bytes{1, 2}));
    ASSERT_TRUE(sink.WaitForEvents(1));
    ASSERT_TRUE(link.Write(Bytes{3}));
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_EQ(Log(), (std::vector<std::string>{"open:9600", "purge", "write:2", "write:1"}));
}

TEST_F(SerialLinkTest, AFailedWriteIsReportedAsSuchAndLaterWritesAreRefused) {
    // Every Write fails, so the first one ends as "failed" rather than a completion.
    backend.port.failWrites = true;
    ASSERT_TRUE(link.Open("ttyUSB0", 9600));
    ASSERT_TRUE(link.Write(Bytes{1}));
    // Bytes read after a write are delivered once that write is settled, after its failure.
    backend.port.Push(Bytes{0xA5});
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_FALSE(link.Write(Bytes{2}));  // refused at once rather than a completion that never comes
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"failed", "rx:1"}));
    // The refused second write never reached the connection.
    EXPECT_EQ(Log(), (std::vector<std::string>{"open:9600", "write:1"}));
}

TEST_F(SerialLinkTest, APortThatGoesAwayIsReportedOnceAndAClosedOneNever) {
    ASSERT_TRUE(link.Open("ttyUSB0", 9600));
    backend.port.Push(Bytes{1, 2});
    ASSERT_TRUE(sink.WaitForEvents(1));
    // The blocked Read wakes and returns -1, which the link reports once as "gone".
    backend.port.Set(backend.port.gone, true);
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_TRUE(link.isOpen());  // the owner decides when to close
    link.Close();

    // Cleared so the new connection's Read blocks instead of ending at once. The final event list
    // shows that closing it reports no "gone".
    backend.port.Set(backend.port.gone, false);
    ASSERT_TRUE(link.Open("ttyUSB0", 9600));
    link.Close();
    ASSERT_TRUE(backend.port.WaitUntil([&] { return backend.port.liveConnections == 0; }));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"rx:2", "gone"}));
}

TEST_F(SerialLinkTest, AnAnswerWaitsForTheCompletionOfTheWriteItAnswers) {
    backend.port.holdWrites = true;
    ASSERT_TRUE(link.Open("ttyUSB0", 4800));
    ASSERT_TRUE(link.Write(Bytes{0x5A}));
    ASSERT_TRUE(backend.port.WaitUntil([&] { return backend.port.writesInFlight == 1; }));
    backend.port.Push(Bytes{0xA5});
    // readsTaken 1 proves the read thread already holds the byte, so the empty event list means it
    // is held back, not unread.
    ASSERT_TRUE(backend.port.WaitUntil([&] { return backend.port.readsTaken == 1; }));
    EXPECT_TRUE(sink.events().empty());
    backend.port.Set(backend.port.holdWrites, false);
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"done:1", "rx:1"}));
}

TEST_F(SerialLinkTest, CloseFromTheReadThreadEndsDelivery) {
    std::atomic<bool> closeOnReceive{true};
    sink.onReceived = [&] {
        // exchange makes only the first delivery close the link, so deliveries on the reopened
        // link pass through.
        if (closeOnReceive.exchange(false)) {
            link.Close();
        }
    };
    ASSERT_TRUE(link.Open("ttyUSB0", 9600));
    backend.port.Push(Bytes{1, 2, 3});
    ASSERT_TRUE(sink.WaitForEvents(1));
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.Write(Bytes{1}));
    link.SetBaudRate(4800);  // nothing on a closed port
    // With the link closed, this chunk stays in the shared queue and arrives through the reopened
    // connection as rx:1.
    backend.port.Push(Bytes{4});

    ASSERT_TRUE(link.Open("ttyUSB0", 9600));
    // Both zeros show the connection closed from the read thread was destroyed before the reopen.
    EXPECT_EQ(backend.port.liveConnectionsAtOpen, (std::vector<int>{0, 0}));
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"rx:3", "rx:1"}));
    EXPECT_EQ(Log(), (std::vector<std::string>{"open:9600", "open:9600"}));
}

// holdWrites stays true, so only Shutdown can release the held Write. Close must therefore release
// it, and the port is freed with neither done nor failed reported.
TEST_F(SerialLinkTest, CloseReleasesThePortOnceTheThreadsAreOutWithoutALaterOpen) {
    backend.port.holdWrites = true;
    ASSERT_TRUE(link.Open("ttyUSB0", 9600));
    ASSERT_TRUE(link.Write(Bytes{1}));
    ASSERT_TRUE(backend.port.WaitUntil([&] { return backend.port.writesInFlight == 1; }));
    link.Close();
    EXPECT_TRUE(backend.port.WaitUntil([&] { return backend.port.liveConnections == 0; }));
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(SerialLinkTest, OpenClosesTheOpenPortFirstEvenForANameThatIsNoPort) {
    ASSERT_TRUE(link.Open("ttyUSB0", 115200));
    link.SetBaudRate(4800);
    // Fails, leaves the link closed, and logs no open, since the backend refuses the name.
    EXPECT_FALSE(link.Open("", 115200));
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.lastOpenError(), SerialOpenError::NotFound);
    backend.openError = SerialOpenError::Busy;
    EXPECT_FALSE(link.Open("ttyUSB1", 115200));
    EXPECT_EQ(link.lastOpenError(), SerialOpenError::Busy);
    // A successful open resets lastOpenError to None. The log shows the rate change and only the
    // two successful opens.
    ASSERT_TRUE(link.Open("ttyUSB0", 750000));
    EXPECT_EQ(link.lastOpenError(), SerialOpenError::None);
    EXPECT_EQ(Log(), (std::vector<std::string>{"open:115200", "rate:4800", "open:750000"}));
}

}  // namespace
}  // namespace tarvik
