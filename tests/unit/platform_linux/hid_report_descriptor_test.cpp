#include "platform/linux/hid_report_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Lengths {
    std::uint16_t input;
    std::uint16_t output;
    std::uint16_t feature;
    std::vector<std::uint8_t> inputIds;
};

struct DeviceCase {
    std::string name;
    Bytes descriptor;
    bool numbered;
    std::vector<Lengths> collections;
};

// The boot keyboard of the HID class definition, as most keyboards still send it.
const Bytes kBootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,              // Generic Desktop, Keyboard, Application
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,  // modifiers: 8 x 1 bit
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  //
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,              // reserved byte
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,  // LEDs: 5 x 1 bit out
    0x29, 0x05, 0x91, 0x02,                          //
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,              // LED padding: 3 bits out
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,  // keys: 6 x 8 bits
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  //
    0xC0,
};

// The boot mouse: buttons and X/Y inside a physical collection nested in the application one.
const Bytes kBootMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,  // Mouse, Application, Pointer, Physical
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01,  // 3 buttons
    0x95, 0x03, 0x75, 0x01, 0x81, 0x02,                          //
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,                          // 5 bits padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,  // X, Y: 2 x 8 bits
    0x75, 0x08, 0x95, 0x02, 0x81, 0x06,                          //
    0xC0, 0xC0,
};

// A keyboard interface with three top-level collections told apart by report ids: keys (1),
// consumer control (2), system control (3).
const Bytes kMultiCollectionKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01,                          // Keyboard, id 1
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,              //
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,  // modifiers, reserved
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,  // LEDs
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,                                      //
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,                    // keys
    0x05, 0x07, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0,              //
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02,                          // Consumer Control, id 2
    0x15, 0x00, 0x26, 0x3C, 0x02, 0x19, 0x00, 0x2A, 0x3C, 0x02,              //
    0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0,                                // one 16-bit usage
    0x05, 0x01, 0x09, 0x80, 0xA1, 0x01, 0x85, 0x03,                          // System Control, id 3
    0x19, 0x81, 0x29, 0x83, 0x15, 0x00, 0x25, 0x01,                          //
    0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01, 0xC0,        // 3 bits + 5 padding
};

// A vendor-defined device in the shape of this tool's targets: a keyboard collection and a 64-byte
// vendor collection with report id 2, plus an 8-byte feature report 3.
const Bytes kVendorWithIds = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01,              // Keyboard, id 1: 8 bytes in
    0x75, 0x08, 0x95, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,        //
    0x05, 0x07, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0,  //
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02,        // Vendor 0xFF00, id 2
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,        // 64 x 8 bits
    0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02,              // in and out
    0x85, 0x03, 0x95, 0x08, 0x09, 0x02, 0xB1, 0x02, 0xC0,        // id 3: 8-byte feature
};

// A vendor-defined 64-byte device without report ids.
const Bytes kVendorUnnumbered = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0,
};

// Two input reports of different sizes in one collection (a pen tablet's pen and touch strip);
// the longer one sets the length. A long item in the middle is skipped, and push/pop restore the
// report size.
const Bytes kTwoReportsOneCollection = {
    0x05, 0x0D, 0x09, 0x02, 0xA1, 0x01,                    // Digitizer, Pen
    0x85, 0x07, 0x75, 0x08, 0x95, 0x09, 0x81, 0x02,        // id 7: 9 bytes
    0xFE, 0x02, 0x10, 0xAA, 0xBB,                          // a long item with 2 data bytes
    0xA4, 0x75, 0x10, 0x85, 0x08, 0x95, 0x02, 0x81, 0x02,  // push; id 8: 2 x 16 bits
    0xB4, 0x95, 0x01, 0x81, 0x02,                          // pop: size 8 again, id 7 again: +1 byte
    0xC0,
};

class DeviceDescriptors : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceDescriptors, GiveTheCollectionsAndTheirReportLengths) {
    const DeviceCase& c = GetParam();
    const ReportDescriptorResult result = parseReportDescriptor(c.descriptor);
    const auto* layout = std::get_if<HidReportLayout>(&result);
    ASSERT_NE(layout, nullptr) << "error " << static_cast<int>(std::get<ReportDescriptorError>(result));
    EXPECT_EQ(layout->numbered, c.numbered);
    ASSERT_EQ(layout->collections.size(), c.collections.size());
    for (std::size_t i = 0; i < c.collections.size(); ++i) {
        SCOPED_TRACE("collection " + std::to_string(i + 1));
        EXPECT_EQ(layout->collections[i].inputReportLength, c.collections[i].input);
        EXPECT_EQ(layout->collections[i].outputReportLength, c.collections[i].output);
        EXPECT_EQ(layout->collections[i].featureReportLength, c.collections[i].feature);
        EXPECT_EQ(layout->collections[i].inputReportIds, c.collections[i].inputIds);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealDevices, DeviceDescriptors,
    testing::Values(DeviceCase{"BootKeyboard", kBootKeyboard, false, {{9, 2, 0, {0}}}},
                    DeviceCase{"BootMouse", kBootMouse, false, {{4, 0, 0, {0}}}},
                    DeviceCase{"KeyboardWithThreeCollections",
                               kMultiCollectionKeyboard,
                               true,
                               {{9, 2, 0, {1}}, {3, 0, 0, {2}}, {2, 0, 0, {3}}}},
                    DeviceCase{"VendorWithReportIds", kVendorWithIds, true, {{9, 0, 0, {1}}, {65, 65, 9, {2}}}},
                    DeviceCase{"VendorWithoutReportIds", kVendorUnnumbered, false, {{65, 65, 0, {0}}}},
                    DeviceCase{"TwoInputReportsInOneCollection",
                               kTwoReportsOneCollection,
                               true,
                               {{11, 0, 0, {7, 8}}}}),
    [](const testing::TestParamInfo<DeviceCase>& row) { return row.param.name; });

struct BadCase {
    std::string name;
    Bytes descriptor;
    ReportDescriptorError error;
};

Bytes repeated(const Bytes& unit, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

class BadDescriptors : public testing::TestWithParam<BadCase> {};

TEST_P(BadDescriptors, AreRefusedWithTheirReason) {
    const BadCase& c = GetParam();
    const ReportDescriptorResult result = parseReportDescriptor(c.descriptor);
    ASSERT_TRUE(std::holds_alternative<ReportDescriptorError>(result));
    EXPECT_EQ(std::get<ReportDescriptorError>(result), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BadDescriptors,
    testing::Values(
        BadCase{"Empty", {}, ReportDescriptorError::NoCollection},
        BadCase{"OnlyGlobals", {0x05, 0x01, 0x75, 0x08}, ReportDescriptorError::NoCollection},
        BadCase{"ItemDataPastTheEnd", {0xA1, 0x01, 0x26, 0xFF}, ReportDescriptorError::Truncated},
        BadCase{"FourByteItemPastTheEnd", {0xA1, 0x01, 0x27, 0x01, 0x02, 0x03}, ReportDescriptorError::Truncated},
        BadCase{"LongItemPastTheEnd", {0xA1, 0x01, 0xFE, 0x05, 0x00, 0x01}, ReportDescriptorError::Truncated},
        BadCase{"LongItemHeaderCut", {0xA1, 0x01, 0xFE, 0x05}, ReportDescriptorError::Truncated},
        BadCase{"EndWithoutCollection", {0xC0}, ReportDescriptorError::UnbalancedCollection},
        BadCase{"CollectionNeverEnds", {0xA1, 0x01, 0xA1, 0x00, 0xC0}, ReportDescriptorError::UnbalancedCollection},
        BadCase{"NestedTooDeep", repeated({0xA1, 0x00}, 33), ReportDescriptorError::CollectionTooDeep},
        BadCase{"TooManyCollections", repeated({0xA1, 0x01, 0xC0}, 100), ReportDescriptorError::TooManyCollections},
        BadCase{"InputOutsideCollection",
                {0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
                ReportDescriptorError::ItemOutsideCollection},
        BadCase{"ReportIdZero", {0xA1, 0x01, 0x85, 0x00, 0xC0}, ReportDescriptorError::BadReportId},
        BadCase{"ReportIdAbove255", {0xA1, 0x01, 0x86, 0x00, 0x01, 0xC0}, ReportDescriptorError::BadReportId},
        BadCase{"ReportSizeAbove256Bits", {0x76, 0x01, 0x01}, ReportDescriptorError::BadReportSize},
        BadCase{"ReportCountAboveLimit", {0x96, 0x01, 0x30}, ReportDescriptorError::BadReportCount},
        BadCase{"ReportLongerThan16KiB",
                {0xA1, 0x01, 0x76, 0x00, 0x01, 0x96, 0x00, 0x30, 0x81, 0x02, 0xC0},
                ReportDescriptorError::ReportTooLong},
        // 4 items of 4096 bytes each: the fourth takes the report past 16383 data bytes.
        BadCase{"ReportGrowsPast16KiBOverItems",
                Bytes{0xA1, 0x01, 0x75, 0x80, 0x96, 0x00, 0x01, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02, 0xC0},
                ReportDescriptorError::ReportTooLong},
        BadCase{"PushOverflow", repeated({0xA4}, 9), ReportDescriptorError::GlobalStackOverflow},
        BadCase{"PopWithoutPush", {0xB4}, ReportDescriptorError::GlobalStackUnderflow},
        BadCase{"LongerThan4KiB", Bytes(4097, 0x00), ReportDescriptorError::TooLong}),
    [](const testing::TestParamInfo<BadCase>& row) { return row.param.name; });

TEST(DescriptorLimits, AreInclusive) {
    Bytes deepest = repeated({0xA1, 0x00}, 32);
    const Bytes ends = repeated({0xC0}, 32);
    deepest.insert(deepest.end(), ends.begin(), ends.end());
    EXPECT_TRUE(std::holds_alternative<HidReportLayout>(parseReportDescriptor(deepest)));

    const auto most = parseReportDescriptor(repeated({0xA1, 0x01, 0xC0}, 99));
    ASSERT_TRUE(std::holds_alternative<HidReportLayout>(most));
    EXPECT_EQ(std::get<HidReportLayout>(most).collections.size(), 99u);

    Bytes pushes = repeated({0xA4}, 8);
    const Bytes pops = repeated({0xB4}, 8);
    pushes.insert(pushes.end(), pops.begin(), pops.end());
    pushes.insert(pushes.end(), {0xA1, 0x01, 0xC0});
    EXPECT_TRUE(std::holds_alternative<HidReportLayout>(parseReportDescriptor(pushes)));

    // 12288 + 4095 data bytes: the largest report, 16384 bytes with its id byte.
    const Bytes largest = {0xA1, 0x01, 0x75, 0x08, 0x96, 0x00, 0x30, 0x81, 0x02, 0x96, 0xFF, 0x0F, 0x81, 0x02, 0xC0};
    const auto result = parseReportDescriptor(largest);
    ASSERT_TRUE(std::holds_alternative<HidReportLayout>(result));
    EXPECT_EQ(std::get<HidReportLayout>(result).collections[0].inputReportLength, 16384);
}

}  // namespace
}  // namespace tarvik
