#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/hidraw_path.h"
#include "platform/linux/serial_names.h"

namespace tarvik {
namespace {

TEST(HidPathText, CarriesTheMarkersOnlyWhereWindowsWould) {
    struct Case {
        std::optional<unsigned> interfaceNumber;
        std::size_t collection;
        std::size_t collectionCount;
        const char* path;
    };
    const Case cases[] = {
        {0, 2, 2, "/dev/hidraw3#vid_5566&pid_0009&mi_00&col02"},
        {1, 1, 1, "/dev/hidraw3#vid_5566&pid_0009&mi_01"},
        {std::nullopt, 1, 1, "/dev/hidraw3#vid_5566&pid_0009"},
        {std::nullopt, 12, 12, "/dev/hidraw3#vid_5566&pid_0009&col12"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatHidPath("/dev/hidraw3", 0x5566, 0x0009, c.interfaceNumber, c.collection, c.collectionCount),
                  c.path);
    }
    EXPECT_EQ(formatHidPath("/dev/hidraw0", 0xABCD, 0x00EF, std::nullopt, 1, 1), "/dev/hidraw0#vid_abcd&pid_00ef");
}

TEST(HidPathText, NamesItsNodeBeforeTheFirstHash) {
    EXPECT_EQ(hidPathNode("/dev/hidraw3#vid_5566&pid_0009&mi_00&col02"), "/dev/hidraw3");
    EXPECT_EQ(hidPathNode("/dev/hidraw3"), "");
    EXPECT_EQ(hidPathNode("#vid_5566"), "");
}

TEST(HidIdText, IsReadLikeTheKernelPrintsIt) {
    const auto usb = parseHidId("0003:00005566:00000009");
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->bus, 0x0003);
    EXPECT_EQ(usb->vendorId, 0x5566);
    EXPECT_EQ(usb->productId, 0x0009);
    const auto bluetooth = parseHidId("0005:0000046D:0000B342");
    ASSERT_TRUE(bluetooth);
    EXPECT_EQ(bluetooth->vendorId, 0x046D);
    EXPECT_EQ(bluetooth->productId, 0xB342);
    for (const char* bad : {"", "0003", "0003:00005566", "0003:00015566:00000009", "0003:5566:zz", "0003::0009",
                            "0003:5566:0009:"}) {
        EXPECT_FALSE(parseHidId(bad)) << bad;
    }
}

TEST(SysfsNumbers, AcceptPaddingAndNewlineOnly) {
    EXPECT_EQ(parseSysfsNumber(" 2\n", 10), 2u);
    EXPECT_EQ(parseSysfsNumber("0a\n", 16), 10u);
    EXPECT_EQ(parseSysfsNumber("00", 16), 0u);
    EXPECT_FALSE(parseSysfsNumber("", 10));
    EXPECT_FALSE(parseSysfsNumber("\n", 10));
    EXPECT_FALSE(parseSysfsNumber("2x", 10));
}

TEST(SerialPortDescription, IsCleanedForTheList) {
    struct Case {
        const char* vendor;
        const char* model;
        const char* description;
    };
    const Case cases[] = {
        {"QinHeng Electronics", "CH340 serial converter", "QinHeng Electronics CH340 serial converter"},
        {"", "USB2.0-Serial", "USB2.0-Serial"},
        {"1a86", "", "1a86"},
        {"", "", "Serial Port"},
        {"FTDI", "FT232R_USB_UART", "FTDI FT232R USB UART"},
        // A parenthesis in a device's own name would otherwise be taken for the port name.
        {"Acme", "Bridge (rev 2)", "Acme Bridge [rev 2]"},
        {"Acme\n", "\tBridge\x7f", "Acme Bridge"},
        {"  ", "__", "Serial Port"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describeSerialPort(c.vendor, c.model), c.description) << c.vendor << "|" << c.model;
    }
}

TEST(SerialPortDescription, IsCutWithoutSplittingACharacter) {
    const std::string model = std::string(95, 'x') + "\xE4\xB8\xB2\xE5\x8F\xA3";  // 95 letters, two CJK
    const std::string description = describeSerialPort("", model);
    EXPECT_EQ(description, std::string(95, 'x'));
    EXPECT_EQ(describeSerialPort("", std::string(200, 'a')).size(), 96u);
    EXPECT_EQ(serialPortText("USB-SERIAL CH340", "ttyUSB0"), "USB-SERIAL CH340 (ttyUSB0)");
}

TEST(KernelPortNames, AreSingleDeviceNames) {
    for (const char* good : {"ttyUSB0", "ttyS0", "ttyACM12", "rfcomm0", "ttyAMA0", "tty.usbserial-1", "ttyXR_1"}) {
        EXPECT_TRUE(isKernelPortName(good)) << good;
    }
    for (const char* bad : {"", ".", "..", "../sda", "/dev/ttyS0", "pts/4", "tty USB0", ".hidden", "tty\n"}) {
        EXPECT_FALSE(isKernelPortName(bad)) << bad;
    }
    EXPECT_FALSE(isKernelPortName(std::string(65, 'a')));
}

TEST(ExtraPorts, KeepAbsolutePathsAPortTextCanCarry) {
    EXPECT_EQ(parseExtraPorts("/dev/pts/4:/dev/pts/7"), (std::vector<std::string>{"/dev/pts/4", "/dev/pts/7"}));
    EXPECT_EQ(parseExtraPorts("::/dev/pts/4::"), (std::vector<std::string>{"/dev/pts/4"}));
    EXPECT_EQ(parseExtraPorts("pts/4:/tmp/a(b):/tmp/c)d:/tmp/e\nf:/tmp/ok"), (std::vector<std::string>{"/tmp/ok"}));
    EXPECT_TRUE(parseExtraPorts("").empty());
}

}  // namespace
}  // namespace tarvik
