#include "links/hid_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hid_backend.h"

namespace tarvik {
namespace {

using testing_links::FakeHidBackend;
using Paths = std::vector<std::string>;

// An application-mode composite device (keyboard interface 0 with two collections, another
// interface 1), its boot loader, a device that cannot be opened, and an unrelated mouse.
class HidDiscoveryTest : public testing::Test {
protected:
    HidDiscoveryTest() {
        backend.Add(kAppCol1, 0x1234, 0x5678);
        backend.Add(kAppCol2, 0x1234, 0x5678);
        backend.Add(kAppMi1, 0x1234, 0x5678);
        backend.Add(kBoot, 0x5566, 0x0009);
        backend.Add(kLocked, 0x1234, 0x5678);
        backend.Find(kLocked)->openable = false;
        backend.Add(kMouse, 0x046D, 0xC077);
    }

    static constexpr const char* kAppCol1 = "/dev/hidraw0#vid_1234&pid_5678&mi_00&col01";
    static constexpr const char* kAppCol2 = "/dev/hidraw0#vid_1234&pid_5678&mi_00&col02";
    static constexpr const char* kAppMi1 = "/dev/hidraw1#vid_1234&pid_5678&mi_01";
    static constexpr const char* kBoot = "/dev/hidraw2#vid_5566&pid_0009";
    static constexpr const char* kLocked = "/dev/hidraw3#vid_1234&pid_5678&mi_00&col02";
    static constexpr const char* kMouse = "/dev/hidraw4#vid_046d&pid_c077";

    FakeHidBackend backend;
};

TEST_F(HidDiscoveryTest, ListsEveryPathThatOpensInEnumerationOrder) {
    Paths out{"stale"};
    EXPECT_TRUE(hid_discovery::ListHidPaths(backend, out));
    EXPECT_EQ(out, (Paths{kAppCol1, kAppCol2, kAppMi1, kBoot, kMouse}));
    EXPECT_GE(out.capacity(), 50u);
}

TEST_F(HidDiscoveryTest, FiltersNarrowByIdsInterfaceAndCollection) {
    Paths out{"stale"};
    EXPECT_TRUE(hid_discovery::FindByIds(backend, out, 0x1234, 0x5678));
    EXPECT_EQ(out, (Paths{kAppCol1, kAppCol2, kAppMi1}));
    EXPECT_TRUE(hid_discovery::FindByIds(backend, out, 0x5566, 0x0009));
    EXPECT_EQ(out, (Paths{kBoot}));
    EXPECT_TRUE(hid_discovery::FindByInterface(backend, out, 0x1234, 0x5678, 0));
    EXPECT_EQ(out, (Paths{kAppCol1, kAppCol2}));
    EXPECT_TRUE(hid_discovery::FindByInterface(backend, out, 0x1234, 0x5678, 1));
    EXPECT_EQ(out, (Paths{kAppMi1}));
    // No "mi" in the boot loader's path: it is interface 0 and nothing else.
    EXPECT_TRUE(hid_discovery::FindByInterface(backend, out, 0x5566, 0x0009, 0));
    EXPECT_FALSE(hid_discovery::FindByInterface(backend, out, 0x5566, 0x0009, 1));
    EXPECT_TRUE(out.empty());

    out = {"stale", "entries"};
    EXPECT_TRUE(hid_discovery::FindByCollection(backend, out, 0x1234, 0x5678, 0, 2));
    EXPECT_EQ(out, (Paths{kAppCol2}));
    // A path without "col" never passes, collection 0 included.
    EXPECT_FALSE(hid_discovery::FindByCollection(backend, out, 0x5566, 0x0009, 0, 0));
    EXPECT_FALSE(hid_discovery::FindByCollection(backend, out, 0x1234, 0x5678, 1, 0));
    EXPECT_TRUE(out.empty());
}

TEST_F(HidDiscoveryTest, FindsNothingWhenNothingOpens) {
    FakeHidBackend empty;
    Paths out{"stale"};
    EXPECT_FALSE(hid_discovery::ListHidPaths(empty, out));
    EXPECT_TRUE(out.empty());
    out = {"stale"};
    EXPECT_FALSE(hid_discovery::FindByCollection(empty, out, 0x1234, 0x5678, 0, 2));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(hid_discovery::FindByIds(backend, out, 0x1234, 0x9999));
    EXPECT_TRUE(out.empty());
}

TEST_F(HidDiscoveryTest, EnumeratedCapitalsCarryNoMarkers) {
    backend.Add("/dev/hidraw5#VID_ABCD&PID_0001&MI_00&COL02", 0xABCD, 0x0001);
    Paths out;
    EXPECT_TRUE(hid_discovery::FindByInterface(backend, out, 0xABCD, 0x0001, 0));  // no "mi": interface 0
    EXPECT_FALSE(hid_discovery::FindByCollection(backend, out, 0xABCD, 0x0001, 0, 2));
}

TEST_F(HidDiscoveryTest, SinglePathChecks) {
    struct Case {
        std::string path;
        bool hasBootIds;
        bool isAppCollection;  // package ids, interface 0, collection 2
    };
    const Case cases[] = {
        {kBoot, true, false},
        {kAppCol2, false, true},
        {kAppCol1, false, false},
        {kAppMi1, false, false},
        {kLocked, false, false},  // the ids match, but it does not open
        {"/dev/hidraw9#vid_1234&pid_5678&mi_00&col02", false, false},  // not present
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hid_discovery::PathHasIds(backend, c.path, 0x5566, 0x0009), c.hasBootIds) << c.path;
        EXPECT_EQ(hid_discovery::PathHasCollection(backend, c.path, 0x1234, 0x5678, 0, 2), c.isAppCollection)
            << c.path;
    }
    EXPECT_TRUE(hid_discovery::PathHasInterface(backend, kAppMi1, 0x1234, 0x5678, 1));
    EXPECT_FALSE(hid_discovery::PathHasInterface(backend, kAppMi1, 0x1234, 0x5678, 0));
}

TEST_F(HidDiscoveryTest, NotificationCapitalsAreLoweredForTheSingleChecks) {
    // The device's own path is in lower case; a notification may name it in capitals.
    const std::string shouted = "/DEV/HIDRAW0#VID_1234&PID_5678&MI_00&COL02";
    EXPECT_TRUE(hid_discovery::PathHasCollection(backend, shouted, 0x1234, 0x5678, 0, 2));
    EXPECT_TRUE(hid_discovery::PathHasInterface(backend, shouted, 0x1234, 0x5678, 0));
    EXPECT_EQ(shouted, "/DEV/HIDRAW0#VID_1234&PID_5678&MI_00&COL02");
}

TEST_F(HidDiscoveryTest, EmptyPathsNeverReachThePlatform) {
    EXPECT_FALSE(hid_discovery::PathHasIds(backend, "", 0x5566, 0x0009));
    EXPECT_FALSE(hid_discovery::PathHasCollection(backend, "", 0x5566, 0x0009, 0, 0));
    EXPECT_EQ(backend.queries, 0);
}

}  // namespace
}  // namespace tarvik
