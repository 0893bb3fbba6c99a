#include "links/hid_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_hid_backend.h"

namespace tarvik {
namespace {

using testing_links::FakeHidBackend;
using testing_links::FakeHidDevice;
using Bytes = std::vector<std::uint8_t>;

const std::string kBootPath = "/dev/hidraw3#vid_5566&pid_0009&mi_00&col02";
const std::string kOtherPath = "/dev/hidraw4#vid_5566&pid_0009";

// Records what the link delivers and lets a test act inside a delivery.
class RecordingSink final : public HidLinkSink, public testing_links::EventLog {
public:
    // The hooks run first, so a test that saw the event also sees what the hook did.
    void OnInputReport(std::span<const std::uint8_t> report) override {
        if (onInput) {
            onInput();
        }
        Record("in:" + std::to_string(report.size()) + ":" + std::to_string(report[0]));
    }
    void OnWriteComplete() override {
        if (onComplete) {
            onComplete();
        }
        Record("done");
    }
    void OnDeviceGone() override { Record("gone"); }

    // Set before the link is opened.
    std::function<void()> onInput;
    std::function<void()> onComplete;
};

class HidLinkTest : public testing::Test {
protected:
    // Opens the boot collection with a write under way that the device holds; null when that failed.
    std::shared_ptr<FakeHidDevice> OpenWithAWriteHeld() {
        auto device = backend.Add(kBootPath, 0x5566, 0x0009);
        device->HoldWrites(true);
        if (!link.Open(kBootPath) || !link.WriteReport(Bytes{1}) ||
            !device->WaitUntil([&] { return device->writesInFlight == 1; })) {
            return nullptr;
        }
        return device;
    }

    std::vector<Bytes> Writes(FakeHidDevice& device) {
        const std::lock_guard lock(device.mutex);
        return device.writes;
    }

    FakeHidBackend backend;
    RecordingSink sink;
    HidLink link{backend, sink};
};

TEST_F(HidLinkTest, SendsWholeReportsWithTheCollectionNumberAsReportId) {
    struct Case {
        std::string path;
        std::uint8_t reportId;
    };
    const Case cases[] = {
        {"/dev/hidraw3#vid_5566&pid_0009&mi_00&col02", 0x02},
        {"/dev/hidraw3#vid_5566&pid_0009&mi_00", 0x00},
        {"/dev/hidraw3#vid_5566&pid_0009", 0x00},
        // Taken from the lowered path, as the capitals of a notification are.
        {"/dev/hidraw3#VID_5566&PID_0009&MI_00&COL12", 0x0C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto device = backend.Add(c.path, 0x5566, 0x0009);
        ASSERT_TRUE(link.Open(c.path));
        EXPECT_EQ(link.OutputPayloadLength(), 64);
        const Bytes payload(64, 0xA5);
        ASSERT_TRUE(link.WriteReport(payload));
        ASSERT_TRUE(device->WaitUntil([&] { return device->writes.size() == 1 && device->writesInFlight == 0; }));
        const Bytes sent = Writes(*device)[0];
        ASSERT_EQ(sent.size(), 65u);
        EXPECT_EQ(sent[0], c.reportId);
        EXPECT_EQ(Bytes(sent.begin() + 1, sent.end()), payload);
        link.Close();
    }
}

TEST_F(HidLinkTest, RefusesReportsThatDoNotFitAndSendsNothing) {
    const auto device = backend.Add(kBootPath, 0x5566, 0x0009);
    ASSERT_TRUE(link.Open(kBootPath));
    EXPECT_FALSE(link.WriteReport(Bytes(65, 1)));
    EXPECT_FALSE(link.WriteReport(Bytes{}));
    link.SetOutputReport(Bytes(65, 1));
    link.SetOutputReport(Bytes{});
    // A report that fits goes through afterwards: the refusals left nothing pending.
    ASSERT_TRUE(link.WriteReport(Bytes(64, 1)));
    ASSERT_TRUE(sink.WaitForEvents(1));
    const std::lock_guard lock(device->mutex);
    EXPECT_EQ(device->writes.size(), 1u);
    EXPECT_TRUE(device->controlWrites.empty());
}

TEST_F(HidLinkTest, ShorterReportsKeepTheTailOfEarlierOnes) {
    const auto device = backend.Add(kBootPath, 0x5566, 0x0009, 65, 17);
    ASSERT_TRUE(link.Open(kBootPath));
    ASSERT_TRUE(link.WriteReport(Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(sink.WaitForEvents(1));
    ASSERT_TRUE(link.WriteReport(Bytes{9, 10, 11, 12}));
    ASSERT_TRUE(sink.WaitForEvents(2));
    const auto writes = Writes(*device);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(writes[1], (Bytes{2, 9, 10, 11, 12, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The control road has a buffer of its own: the interrupt reports leave nothing in it.
    link.SetOutputReport(Bytes{0xAA, 0xFF, 0x00, 0x00});
    const std::lock_guard lock(device->mutex);
    ASSERT_EQ(device->controlWrites.size(), 1u);
    EXPECT_EQ(device->controlWrites[0], (Bytes{2, 0xAA, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(HidLinkTest, AllowsOneWriteAtATimeAndReportsEachCompletion) {
    const auto device = OpenWithAWriteHeld();
    ASSERT_TRUE(device);
    EXPECT_FALSE(link.WriteReport(Bytes{2}));  // the first is still under way: its buffer is in use
    EXPECT_TRUE(sink.events().empty());
    device->HoldWrites(false);
    ASSERT_TRUE(sink.WaitForEvents(1));
    EXPECT_TRUE(link.WriteReport(Bytes{3}));
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"done", "done"}));
    const auto writes = Writes(*device);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1][1], 3);
}

TEST_F(HidLinkTest, WritesFromInsideTheCompletionFollowBackToBack) {
    const auto device = backend.Add(kBootPath, 0x5566, 0x0009);
    int sent = 1;
    // As the run streams data reports: each one written from the completion of the one before.
    sink.onComplete = [&] {
        if (sent < 50) {
            ASSERT_TRUE(link.WriteReport(Bytes{static_cast<std::uint8_t>(++sent)}));
        }
    };
    ASSERT_TRUE(link.Open(kBootPath));
    ASSERT_TRUE(link.WriteReport(Bytes{1}));
    ASSERT_TRUE(sink.WaitForEvents(50));
    const auto writes = Writes(*device);
    ASSERT_EQ(writes.size(), 50u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i][1], i + 1);
    }
}

TEST_F(HidLinkTest, AFailedWriteCompletesAndEndsWritingUntilTheNextOpen) {
    const auto device = backend.Add(kBootPath, 0x5566, 0x0009);
    device->FailWrites(true);
    ASSERT_TRUE(link.Open(kBootPath));
    ASSERT_TRUE(link.WriteReport(Bytes{1}));
    ASSERT_TRUE(sink.WaitForEvents(1));
    EXPECT_EQ(sink.events(), std::vector<std::string>{"done"});
    EXPECT_EQ(link.OutputPayloadLength(), 0);
    EXPECT_FALSE(link.WriteReport(Bytes{2}));
    link.SetOutputReport(Bytes{3});
    EXPECT_TRUE(link.isOpen());

    device->FailWrites(false);
    ASSERT_TRUE(link.Open(kBootPath));
    EXPECT_EQ(link.OutputPayloadLength(), 64);
    EXPECT_TRUE(link.WriteReport(Bytes{4}));
    const std::lock_guard lock(device->mutex);
    EXPECT_TRUE(device->controlWrites.empty());
}

TEST_F(HidLinkTest, DeliversEveryInputReportButReadsThatMovedNothing) {
    const auto device = backend.Add(kBootPath, 0x5566, 0x0009);
    ASSERT_TRUE(link.Open(kBootPath));
    device->PushInput(Bytes{2, 0xAA, 0xFF, 0x01});
    device->PushInput(Bytes{});
    device->PushInput(Bytes(65, 2));
    ASSERT_TRUE(sink.WaitForEvents(2));
    ASSERT_TRUE(device->WaitUntil([&] { return device->readsTaken == 3; }));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"in:4:2", "in:65:2"}));
}

TEST_F(HidLinkTest, AnAnswerWaitsForTheCompletionOfTheWriteItAnswers) {
    const auto device = OpenWithAWriteHeld();
    ASSERT_TRUE(device);
    // The answer is read while the write thread has not reported its write yet.
    device->PushInput(Bytes{2, 0xAA, 0xFF, 0x02, 0x00, 0x01});
    ASSERT_TRUE(device->WaitUntil([&] { return device->readsTaken == 1; }));
    EXPECT_TRUE(sink.events().empty());
    device->HoldWrites(false);
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"done", "in:6:2"}));
}

TEST_F(HidLinkTest, CloseInsideOnInputReportEndsDeliveryAndALaterOpenStartsAfresh) {
    const auto device = backend.Add(kBootPath, 0x5566, 0x0009);
    std::atomic<bool> closeOnInput{true};
    sink.onInput = [&] {
        if (closeOnInput.exchange(false)) {
            link.Close();
        }
    };
    ASSERT_TRUE(link.Open(kBootPath));
    device->PushInput(Bytes{2, 1});
    ASSERT_TRUE(sink.WaitForEvents(1));
    device->PushInput(Bytes{2, 2});
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.OutputPayloadLength(), 0);
    EXPECT_FALSE(link.WriteReport(Bytes{1}));
    link.Close();  // a second Close does nothing

    ASSERT_TRUE(link.Open(kBootPath));
    EXPECT_EQ(backend.liveConnectionsAtOpen.back(), 0);
    ASSERT_TRUE(sink.WaitForEvents(2));
    ASSERT_TRUE(link.WriteReport(Bytes{7}));
    ASSERT_TRUE(sink.WaitForEvents(3));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"in:2:2", "in:2:2", "done"}));
    const std::lock_guard lock(device->mutex);
    EXPECT_EQ(device->writeConnections, std::vector<int>{2});
}

TEST_F(HidLinkTest, CloseInsideOnWriteCompleteEndsTheLink) {
    const auto device = backend.Add(kBootPath, 0x5566, 0x0009);
    sink.onComplete = [&] { link.Close(); };
    ASSERT_TRUE(link.Open(kBootPath));
    ASSERT_TRUE(link.WriteReport(Bytes{1}));
    ASSERT_TRUE(sink.WaitForEvents(1));
    // Closed on the write thread with the read thread blocked in a read: both end on their own and
    // the device is released without a later Open or Shutdown.
    EXPECT_TRUE(device->WaitUntil([&] { return device->liveConnections == 0; }));
    device->PushInput(Bytes{2, 1});
    EXPECT_FALSE(link.isOpen());
    link.Shutdown();
    EXPECT_EQ(sink.events(), std::vector<std::string>{"done"});
}

TEST_F(HidLinkTest, CloseReleasesTheDeviceOnceAWriteUnderWayReturns) {
    const auto device = OpenWithAWriteHeld();
    ASSERT_TRUE(device);
    link.Close();
    EXPECT_EQ(link.OutputPayloadLength(), 0);
    // The write thread still holds the connection inside its write; the device goes when it is out.
    EXPECT_TRUE(device->WaitUntil([&] { return device->writesInFlight == 0 && device->liveConnections == 0; }));
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(device->connectionsOpened, 1);
}

TEST_F(HidLinkTest, OpenClosesTheOpenLinkFirstAndAnEmptyPathChangesNothing) {
    const auto first = backend.Add(kBootPath, 0x5566, 0x0009);
    const auto second = backend.Add(kOtherPath, 0x5566, 0x0009);
    ASSERT_TRUE(link.Open(kBootPath));
    EXPECT_FALSE(link.Open(""));
    EXPECT_TRUE(link.isOpen());
    ASSERT_TRUE(link.Open(kOtherPath));
    // The first collection's connection was gone before the second was opened.
    EXPECT_EQ(backend.liveConnectionsAtOpen, (std::vector<int>{0, 0}));
    ASSERT_TRUE(link.WriteReport(Bytes{5}));
    ASSERT_TRUE(sink.WaitForEvents(1));
    EXPECT_EQ(Writes(*second)[0][0], 0x00);  // no "col" in the second path
    EXPECT_TRUE(Writes(*first).empty());

    // A path that cannot be opened still closes the open link.
    EXPECT_FALSE(link.Open("/dev/hidraw9#vid_5566&pid_0009"));
    EXPECT_EQ(link.lastOpenError(), HidOpenError::NotFound);
    EXPECT_FALSE(link.isOpen());
}

TEST_F(HidLinkTest, OpenReportsWhyItFailedAndWhatTheCollectionCanCarry) {
    backend.Add("/dev/hidraw1#vid_1111&pid_0001", 0x1111, 0x0001);
    backend.Find("/dev/hidraw1#vid_1111&pid_0001")->openError = HidOpenError::PermissionDenied;
    EXPECT_FALSE(link.Open("/dev/hidraw1#vid_1111&pid_0001"));
    EXPECT_EQ(link.lastOpenError(), HidOpenError::PermissionDenied);

    backend.Add("/dev/hidraw2#vid_1111&pid_0002", 0x1111, 0x0002, 1, 1, 0);
    EXPECT_FALSE(link.Open("/dev/hidraw2#vid_1111&pid_0002"));
    EXPECT_FALSE(link.isOpen());

    // Feature reports only: open, but there is nothing to send input or output reports with.
    const auto featureOnly = backend.Add("/dev/hidraw3#vid_1111&pid_0003", 0x1111, 0x0003, 0, 0, 9);
    ASSERT_TRUE(link.Open("/dev/hidraw3#vid_1111&pid_0003"));
    EXPECT_EQ(link.lastOpenError(), HidOpenError::None);
    EXPECT_EQ(link.OutputPayloadLength(), 0);
    EXPECT_FALSE(link.WriteReport(Bytes{1}));
    EXPECT_EQ(featureOnly->lastOpenForRead, true);
    EXPECT_EQ(featureOnly->lastOpenForWrite, true);

    // Input only: opened for reading alone.
    const auto inputOnly = backend.Add("/dev/hidraw4#vid_1111&pid_0004", 0x1111, 0x0004, 9, 0, 0);
    ASSERT_TRUE(link.Open("/dev/hidraw4#vid_1111&pid_0004"));
    EXPECT_EQ(inputOnly->lastOpenForWrite, false);
    inputOnly->PushInput(Bytes{0, 1, 2});
    ASSERT_TRUE(sink.WaitForEvents(1));
}

TEST_F(HidLinkTest, AGoneDeviceIsReportedAtOnceAndStopsReadingButLeavesTheLinkOpen) {
    const auto device = backend.Add(kBootPath, 0x5566, 0x0009);
    ASSERT_TRUE(link.Open(kBootPath));
    device->Unplug();
    ASSERT_TRUE(sink.WaitForEvents(1));
    EXPECT_TRUE(link.isOpen());
    EXPECT_TRUE(link.WriteReport(Bytes{1}));
    ASSERT_TRUE(sink.WaitForEvents(2));
    EXPECT_EQ(sink.events(), (std::vector<std::string>{"gone", "done"}));
}

TEST_F(HidLinkTest, ShutdownWithAWriteStillHeldReturnsAndDeliversNothingMore) {
    const auto device = OpenWithAWriteHeld();
    ASSERT_TRUE(device);
    link.Shutdown();
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(link.isOpen());
}

}  // namespace
}  // namespace tarvik
