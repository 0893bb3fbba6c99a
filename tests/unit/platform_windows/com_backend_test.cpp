#include "platform/windows/com_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_win32.h"

namespace tarvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeWin32;

FakeWin32::Port port(const wchar_t* friendlyName, const wchar_t* name) {
    FakeWin32::Port made;
    made.friendlyName = friendlyName;
    made.name = name;
    return made;
}

std::vector<std::string> texts(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> out;
    for (const SerialPortInfo& info : ports) {
        out.push_back(info.friendlyName + " -> " + info.portName);
    }
    return out;
}

class ComBackendTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_THAT(fake.Misuses(), IsEmpty());
        EXPECT_EQ(fake.OpenHandles(), 0u) << "handles or sets left behind";
    }

    // COM3 opened at `rate`, with the fake's port index 0.
    std::unique_ptr<SerialConnection> OpenCom3(std::uint32_t rate = 115200) {
        fake.AddPort(port(L"USB-SERIAL CH340 (COM3)", L"COM3"));
        SerialOpenResult opened = backend.Open("COM3", rate);
        EXPECT_EQ(opened.error, SerialOpenError::None);
        return std::move(opened.connection);
    }

    FakeWin32 fake;
    ComBackend backend{fake};
};

TEST_F(ComBackendTest, ListsThePortsThatOpenExclusivelyNow) {
    fake.AddPort(port(L"USB-SERIAL CH340 (COM3)", L"COM3"));
    fake.AddPort(port(L"Communications Port (COM1)", L"COM1"));
    fake.AddPort(port(L"ECP Printer Port (LPT1)", L"LPT1"));
    fake.AddPort(port(L"COM7", L"COM7"));                            // no parentheses: the whole name
    fake.AddPort(port(L"Known, unplugged (COM4)", L"COM4")).present = false;
    fake.AddPort(port(L"Held elsewhere (COM5)", L"COM5"));
    fake.AddPort(port(L"", L"COM6"));                                // no friendly name
    fake.AddPort(port(L"Odd (C:\\x)", L"C:\\x"));                    // names no port
    fake.AddPort(port((std::wstring(129, L'x') + L" (COM8)").c_str(), L"COM8"));  // too long
    const HANDLE other = fake.HoldElsewhere(L"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0);

    EXPECT_THAT(texts(backend.ListPorts()),
                ElementsAre("USB-SERIAL CH340 (COM3) -> COM3", "Communications Port (COM1) -> COM1",
                            "ECP Printer Port (LPT1) -> LPT1", "COM7 -> COM7"));
    // The ports class, present and absent devices alike; probes without access or sharing.
    const auto sets = fake.SetRequests();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(sets[0].guid, win32::kPortsClassGuid));
    EXPECT_EQ(sets[0].flags, 0u);
    for (const auto& request : fake.OpenRequests()) {
        if (request.name != L"\\\\.\\COM5" || request.access == 0) {
            EXPECT_EQ(request.access, 0u) << std::string(request.name.begin(), request.name.end());
            EXPECT_EQ(request.share, 0u);
        }
    }
    fake.Release(other);
    EXPECT_EQ(backend.ListPorts().size(), 5u) << "a released port is listed again";
}

TEST_F(ComBackendTest, APortThisProgramHoldsIsLeftOutOfTheList) {
    auto connection = OpenCom3();
    ASSERT_NE(connection, nullptr);
    EXPECT_THAT(backend.ListPorts(), IsEmpty());
    connection.reset();
    EXPECT_EQ(backend.ListPorts().size(), 1u);
}

TEST_F(ComBackendTest, OpensRaw8N1AtAnyRateWithoutFlowControlAndWithTheLinesOff) {
    auto connection = OpenCom3(750000);
    ASSERT_NE(connection, nullptr);

    const auto requests = fake.OpenRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, L"\\\\.\\COM3");
    EXPECT_EQ(requests[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(requests[0].share, 0u);
    EXPECT_NE(requests[0].flags & FILE_FLAG_OVERLAPPED, 0u);

    const FakeWin32::Port& com3 = fake.port(0);
    EXPECT_EQ(com3.dcb.BaudRate, 750000u);
    EXPECT_EQ(com3.dcb.fBinary, 1u);
    EXPECT_EQ(com3.dcb.ByteSize, 8);
    EXPECT_EQ(com3.dcb.Parity, NOPARITY);
    EXPECT_EQ(com3.dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(com3.dcb.fParity, 0u);
    EXPECT_EQ(com3.dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(com3.dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(com3.dcb.fOutX, 0u);
    EXPECT_EQ(com3.dcb.fInX, 0u);
    EXPECT_EQ(com3.dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(com3.dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    EXPECT_EQ(com3.dcb.fErrorChar, 0u);
    EXPECT_EQ(com3.dcb.fNull, 0u);
    EXPECT_EQ(com3.dcb.fAbortOnError, 0u);
    EXPECT_EQ(com3.inQueue, 1024u);
    EXPECT_EQ(com3.outQueue, 1024u);
    // A read returns at once with what is there; the next byte is waited for as a port event.
    EXPECT_EQ(com3.timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(com3.timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(com3.timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(com3.eventMask, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_EQ(com3.timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(com3.timeouts.WriteTotalTimeoutConstant, 0u);
    ASSERT_FALSE(com3.purges.empty());
    EXPECT_NE(com3.purges.back() & PURGE_RXCLEAR, 0u);

    // The speed changes in place, the rest of the line settings stay.
    EXPECT_TRUE(connection->SetBaudRate(4800));
    EXPECT_EQ(fake.port(0).dcb.BaudRate, 4800u);
    EXPECT_EQ(fake.port(0).dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    fake.port(0).refusedRates = {14400};
    EXPECT_FALSE(connection->SetBaudRate(14400));
    EXPECT_EQ(fake.port(0).dcb.BaudRate, 4800u);
}

TEST_F(ComBackendTest, OpenErrorsTellAMissingPortFromABusyOne) {
    fake.AddPort(port(L"USB-SERIAL CH340 (COM3)", L"COM3"));
    fake.AddPort(port(L"Other (COM4)", L"COM4")).refusedRates = {123};

    auto first = backend.Open("COM3", 9600);
    ASSERT_NE(first.connection, nullptr);
    const SerialOpenResult second = backend.Open("COM3", 9600);
    EXPECT_EQ(second.error, SerialOpenError::Busy) << "a second exclusive open is refused";
    EXPECT_EQ(backend.Open("COM12", 9600).error, SerialOpenError::NotFound);
    EXPECT_EQ(backend.Open("COM4", 123).error, SerialOpenError::Other) << "line settings refused";
    const std::size_t opensSoFar = fake.OpenRequests().size();
    for (const char* name : {"", "C:\\boot.ini", "..\\x", "\\\\host\\pipe\\p", "COM3:", "COM 3"}) {
        EXPECT_EQ(backend.Open(name, 9600).error, SerialOpenError::NotFound) << name;
    }
    EXPECT_EQ(fake.OpenRequests().size(), opensSoFar) << "names that are no port are never opened";
}

TEST_F(ComBackendTest, ReadWaitsForBytesAndShutdownEndsIt) {
    auto connection = OpenCom3();
    ASSERT_NE(connection, nullptr);
    std::vector<std::uint8_t> buffer(2048);

    fake.Receive(0, {1, 2, 3});
    EXPECT_EQ(connection->Read(buffer), 3);
    EXPECT_EQ(buffer[2], 3);

    fake.whileBlocked = [&] { fake.Receive(0, {9}); };
    EXPECT_EQ(connection->Read(buffer), 1);
    EXPECT_EQ(buffer[0], 9);

    // A read that finds nothing is followed by a wait for the next byte, not by a spin.
    fake.port(0).emptyReads = 1;
    fake.whileBlocked = [&] { fake.Receive(0, {7, 8}); };
    EXPECT_EQ(connection->Read(buffer), 2);
    EXPECT_EQ(buffer[1], 8);
    EXPECT_EQ(fake.port(0).emptyReads, 0);

    fake.port(0).emptyReads = 1;
    fake.whileBlocked = [&] { connection->Shutdown(); };
    EXPECT_EQ(connection->Read(buffer), -1) << "the wait for a byte ends at Shutdown too";
    EXPECT_EQ(fake.PendingOperations(), 0u);
    EXPECT_EQ(connection->Read(buffer), -1);
    EXPECT_EQ(connection->Write(std::vector<std::uint8_t>{1}), -1);
}

TEST_F(ComBackendTest, AnUnpluggedPortEndsTheRead) {
    auto connection = OpenCom3();
    ASSERT_NE(connection, nullptr);
    std::vector<std::uint8_t> buffer(64);
    fake.whileBlocked = [&] { fake.UnplugPort(0); };
    EXPECT_EQ(connection->Read(buffer), -1);
    EXPECT_EQ(connection->Write(std::vector<std::uint8_t>{1}), -1);
}

TEST_F(ComBackendTest, StartWriteHandsTheBytesOverAndWriteWaitsForTheirCompletion) {
    auto connection = OpenCom3();
    ASSERT_NE(connection, nullptr);
    const std::vector<std::uint8_t> frame = {0xAA, 1, 2, 3, 0x55};

    fake.HoldWrites(true);
    EXPECT_EQ(connection->StartWrite(frame), 5);
    EXPECT_EQ(fake.PendingOperations(), 1u) << "StartWrite does not wait";
    fake.whileBlocked = [&] { fake.CompleteWrites(); };
    EXPECT_EQ(connection->Write({}), 0);
    EXPECT_EQ(fake.port(0).sent, frame);

    // Without StartWrite the write carries the whole frame.
    fake.whileBlocked = [&] { fake.CompleteWrites(); };
    EXPECT_EQ(connection->Write(frame), 5);

    // A completion short of the bytes is a failed write.
    EXPECT_EQ(connection->StartWrite(frame), 5);
    fake.whileBlocked = [&] { fake.CompleteWrites(2); };
    EXPECT_EQ(connection->Write({}), -1);
}

TEST_F(ComBackendTest, AWriteStillUnderWayAtTheEndIsSettledBeforeThePortCloses) {
    auto connection = OpenCom3();
    ASSERT_NE(connection, nullptr);
    fake.HoldWrites(true);
    EXPECT_EQ(connection->StartWrite(std::vector<std::uint8_t>{1, 2, 3}), 3);
    connection->Shutdown();
    connection.reset();  // the fake notes a close with I/O pending as a misuse
    EXPECT_EQ(fake.PendingOperations(), 0u);
}

TEST_F(ComBackendTest, ErrorFlagsAreTakenOnceAndOutputIsPurged) {
    auto connection = OpenCom3();
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(connection->TakeErrorFlags());
    fake.port(0).errors = CE_FRAME;
    EXPECT_TRUE(connection->TakeErrorFlags());
    EXPECT_FALSE(connection->TakeErrorFlags());
    fake.port(0).errors = CE_TXFULL;  // not a line error
    EXPECT_FALSE(connection->TakeErrorFlags());

    connection->PurgeOutput();
    EXPECT_EQ(fake.port(0).purges.back(), static_cast<DWORD>(PURGE_TXABORT | PURGE_TXCLEAR));
}

}  // namespace
}  // namespace tarvik
