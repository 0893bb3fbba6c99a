#include "platform/windows/win_hid_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_win32.h"
#include "links/hid_discovery.h"

namespace tarvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeWin32;

constexpr const wchar_t* kAppCol01 = L"\\\\?\\hid#vid_5566&pid_0009&mi_00&col01#8&2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const wchar_t* kAppCol02 = L"\\\\?\\hid#vid_5566&pid_0009&mi_00&col02#8&2b3c&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const wchar_t* kAppMi01 = L"\\\\?\\hid#vid_5566&pid_0009&mi_01#8&1a2f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const char* kAppCol02Utf8 =
    "\\\\?\\hid#vid_5566&pid_0009&mi_00&col02#8&2b3c&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}";

FakeWin32::HidCollection collection(const wchar_t* path, USHORT vendorId, USHORT productId, USHORT inputLength,
                                    USHORT outputLength, USHORT featureLength = 0) {
    FakeWin32::HidCollection made;
    made.path = path;
    made.vendorId = vendorId;
    made.productId = productId;
    made.inputLength = inputLength;
    made.outputLength = outputLength;
    made.featureLength = featureLength;
    return made;
}

std::string utf8(const std::wstring& text) {
    return std::string(text.begin(), text.end());  // the paths are ASCII
}

// A composite device with the product's ids: a keyboard-like first collection, the upgrade
// collection (64-byte reports), and a second interface with a feature report only.
class WinHidBackendTest : public ::testing::Test {
protected:
    WinHidBackendTest() {
        fake.AddHid(collection(kAppCol01, 0x5566, 0x0009, 9, 2));
        fake.AddHid(collection(kAppCol02, 0x5566, 0x0009, 65, 65));
        fake.AddHid(collection(kAppMi01, 0x5566, 0x0009, 0, 0, 33));
    }

    void TearDown() override {
        EXPECT_THAT(fake.Misuses(), IsEmpty());
        EXPECT_EQ(fake.OpenHandles(), 0u) << "handles, sets or preparsed data left behind";
    }

    FakeWin32 fake;
    WinHidBackend backend{fake};
};

TEST_F(WinHidBackendTest, EnumeratesEveryPresentCollectionWithItsIdsAndLengths) {
    fake.AddHid(collection(L"\\\\?\\hid#vid_1234&pid_0001#gone", 0x1234, 1, 9, 9)).present = false;
    fake.AddHid(collection(L"\\\\?\\hid#vid_1234&pid_0002#nocaps", 0x1234, 2, 9, 9)).capsReadable = false;

    const std::vector<HidInterfaceInfo> found = backend.Enumerate();

    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].path, utf8(kAppCol01));
    EXPECT_EQ(found[1].path, kAppCol02Utf8);
    EXPECT_EQ(found[1].vendorId, 0x5566);
    EXPECT_EQ(found[1].productId, 0x0009);
    EXPECT_EQ(found[1].inputReportLength, 65);
    EXPECT_EQ(found[1].outputReportLength, 65);
    EXPECT_EQ(found[2].featureReportLength, 33);
    EXPECT_EQ(found[2].inputReportLength, 0);
    // Ids without capabilities: listed, with nothing a link could open.
    EXPECT_EQ(found[3].productId, 2);
    EXPECT_EQ(found[3].inputReportLength, 0);
    const auto sets = fake.SetRequests();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(sets[0].guid, win32::kHidInterfaceGuid));
    EXPECT_EQ(sets[0].flags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    // Attributes are read through query handles, which need no access rights.
    for (const auto& request : fake.OpenRequests()) {
        EXPECT_EQ(request.access, 0u);
        EXPECT_EQ(request.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    }
}

TEST_F(WinHidBackendTest, TheDiscoveryRulesFindTheUpgradeCollectionAmongTheWindowsPaths) {
    HidPathList paths;
    ASSERT_TRUE(hid_discovery::FindByCollection(backend, paths, 0x5566, 0x0009, 0, 2));
    EXPECT_THAT(paths, ElementsAre(kAppCol02Utf8));
    // A notification spells the path in capitals; the system's paths are not case-sensitive.
    std::string capitals = kAppCol02Utf8;
    for (char& c : capitals) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(hid_discovery::PathHasCollection(backend, capitals, 0x5566, 0x0009, 0, 2));
    EXPECT_FALSE(hid_discovery::PathHasCollection(backend, utf8(kAppCol01), 0x5566, 0x0009, 0, 2));
}

TEST_F(WinHidBackendTest, QueryOpensNothingButInterfacePaths) {
    EXPECT_TRUE(backend.Query(kAppCol02Utf8).has_value());
    for (const char* path : {"C:\\Windows\\win.ini", "\\\\host\\share\\x", "", "\\\\?\\"}) {
        EXPECT_FALSE(backend.Query(path).has_value()) << path;
        EXPECT_EQ(backend.Open(path, true, true).error, HidOpenError::NotFound) << path;
    }
    EXPECT_EQ(fake.OpenRequests().size(), 1u);
}

TEST_F(WinHidBackendTest, OpensSeparateOverlappedReadAndWriteHandles) {
    HidOpenResult opened = backend.Open(kAppCol02Utf8, true, true);
    ASSERT_NE(opened.connection, nullptr);

    std::vector<DWORD> accesses;
    for (const auto& request : fake.OpenRequests()) {
        if (request.access != 0) {
            accesses.push_back(request.access);
            EXPECT_EQ(request.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
            EXPECT_NE(request.flags & FILE_FLAG_OVERLAPPED, 0u);
        }
    }
    EXPECT_THAT(accesses, ElementsAre(static_cast<DWORD>(GENERIC_READ), static_cast<DWORD>(GENERIC_WRITE)));
}

TEST_F(WinHidBackendTest, WritesWholeReportsOnTheInterruptChannelAndTheControlChannel) {
    HidOpenResult opened = backend.Open(kAppCol02Utf8, true, true);
    ASSERT_NE(opened.connection, nullptr);
    HidConnection& connection = *opened.connection;

    std::vector<std::uint8_t> report(65, 0);
    report[0] = 0x02;
    report[1] = 0xA1;
    report[64] = 0x7F;
    EXPECT_TRUE(connection.Write(report));
    // A shorter report still goes out at the collection's length, padded with zeros.
    EXPECT_TRUE(connection.Write(std::vector<std::uint8_t>{0x02, 0xB1, 0xB2}));
    EXPECT_FALSE(connection.Write(std::vector<std::uint8_t>(66, 1)));
    EXPECT_FALSE(connection.Write(std::vector<std::uint8_t>{0x02}));
    EXPECT_TRUE(connection.SetOutputReport(std::vector<std::uint8_t>{0x02, 0x10, 0x20, 0x30, 0x40}));

    const auto& collection = fake.hid(1);
    ASSERT_EQ(collection.interruptWrites.size(), 2u);
    EXPECT_EQ(collection.interruptWrites[0], report);
    std::vector<std::uint8_t> padded(65, 0);
    padded[0] = 0x02;
    padded[1] = 0xB1;
    padded[2] = 0xB2;
    EXPECT_EQ(collection.interruptWrites[1], padded);
    ASSERT_EQ(collection.controlWrites.size(), 1u);
    EXPECT_EQ(collection.controlWrites[0].size(), 65u);
    EXPECT_EQ(collection.controlWrites[0][4], 0x40);
}

TEST_F(WinHidBackendTest, WriteReturnsAtTheCompletionWithItsOutcome) {
    HidOpenResult opened = backend.Open(kAppCol02Utf8, false, true);
    ASSERT_NE(opened.connection, nullptr);
    const std::vector<std::uint8_t> report(65, 2);

    fake.HoldWrites(true);
    fake.whileBlocked = [&] { fake.CompleteWrites(); };
    EXPECT_TRUE(opened.connection->Write(report));

    fake.whileBlocked = [&] { fake.CompleteWrites(10); };
    EXPECT_FALSE(opened.connection->Write(report)) << "a report cut short is no report";

    fake.HoldWrites(false);
    fake.refuseWrites = ERROR_DEVICE_NOT_CONNECTED;
    EXPECT_FALSE(opened.connection->Write(report));
}

TEST_F(WinHidBackendTest, ReadDeliversReportsAsTheyArrive) {
    HidOpenResult opened = backend.Open(kAppCol02Utf8, true, false);
    ASSERT_NE(opened.connection, nullptr);
    std::vector<std::uint8_t> report(65);

    std::vector<std::uint8_t> first(65, 0);
    first[0] = 0x02;
    first[1] = 0x55;
    fake.Feed(1, first);
    EXPECT_EQ(opened.connection->Read(report), 65);
    EXPECT_EQ(report, first);

    // Nothing there yet: the read stays pending until a report comes.
    std::vector<std::uint8_t> second(65, 0x33);
    fake.whileBlocked = [&] { fake.Feed(1, second); };
    EXPECT_EQ(opened.connection->Read(report), 65);
    EXPECT_EQ(report, second);
}

TEST_F(WinHidBackendTest, ShutdownEndsABlockedReadAndSettlesItBeforeReturning) {
    HidOpenResult opened = backend.Open(kAppCol02Utf8, true, true);
    ASSERT_NE(opened.connection, nullptr);
    std::vector<std::uint8_t> report(65);

    fake.whileBlocked = [&] { opened.connection->Shutdown(); };
    EXPECT_EQ(opened.connection->Read(report), -1);
    EXPECT_EQ(fake.PendingOperations(), 0u) << "the cancelled read must be over when Read returns";
    EXPECT_GE(fake.CancelCalls(), 1u);

    // Later calls refuse at once, also twice shut down.
    opened.connection->Shutdown();
    EXPECT_EQ(opened.connection->Read(report), -1);
    EXPECT_FALSE(opened.connection->Write(std::vector<std::uint8_t>(65, 2)));
    EXPECT_FALSE(opened.connection->SetOutputReport(std::vector<std::uint8_t>{2, 1}));
    opened.connection.reset();
}

TEST_F(WinHidBackendTest, UnplugEndsTheReadAndTheWrites) {
    HidOpenResult opened = backend.Open(kAppCol02Utf8, true, true);
    ASSERT_NE(opened.connection, nullptr);
    std::vector<std::uint8_t> report(65);

    fake.whileBlocked = [&] { fake.UnplugHid(1); };
    EXPECT_EQ(opened.connection->Read(report), -1);
    EXPECT_EQ(opened.connection->Read(report), -1);
    EXPECT_FALSE(opened.connection->Write(std::vector<std::uint8_t>(65, 2)));
    EXPECT_FALSE(opened.connection->SetOutputReport(std::vector<std::uint8_t>{2, 1}));
    EXPECT_FALSE(backend.Query(kAppCol02Utf8).has_value());
    EXPECT_EQ(backend.Open(kAppCol02Utf8, true, true).error, HidOpenError::NotFound);
}

TEST_F(WinHidBackendTest, ACollectionAnotherProgramHoldsIsBusyButStillQueried) {
    const HANDLE other = fake.HoldElsewhere(kAppCol02, GENERIC_READ | GENERIC_WRITE, 0);

    EXPECT_TRUE(backend.Query(kAppCol02Utf8).has_value());
    HidOpenResult opened = backend.Open(kAppCol02Utf8, true, true);
    EXPECT_EQ(opened.connection, nullptr);
    EXPECT_EQ(opened.error, HidOpenError::Busy);

    fake.Release(other);
    EXPECT_NE(backend.Open(kAppCol02Utf8, true, true).connection, nullptr);
}

TEST_F(WinHidBackendTest, NoConnectionWithoutItsEventsAndNothingLeftOpen) {
    for (int failing = 1; failing <= 3; ++failing) {
        fake.failEvents = failing;
        HidOpenResult opened = backend.Open(kAppCol02Utf8, true, true);
        EXPECT_EQ(opened.connection, nullptr);
        EXPECT_EQ(opened.error, HidOpenError::Other);
        fake.failEvents = 0;
    }
    EXPECT_EQ(backend.Open(kAppCol02Utf8, false, false).error, HidOpenError::Other);
}

}  // namespace
}  // namespace tarvik
