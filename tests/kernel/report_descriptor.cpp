/*
 * Builds HID report descriptors byte by byte for the tests. VendorDescriptor emits, for each
 * entry, a vendor usage page, a usage, an application collection, an optional report id, an 8-bit
 * logical range and one main item per non-empty report kind. Each piece goes through item(), which
 * writes a short-item prefix carrying a size code and then the value's low bytes, least
 * significant first.
 */
#include "report_descriptor.h"

namespace tarvik::kerneltest {

namespace {

void item(std::vector<std::uint8_t>& out, std::uint8_t prefix, std::uint32_t value, int size) {
    // Sizes 0, 1 and 2 keep their own code, and any other size gets code 3, which means four
    // bytes. For example, item(out, 0x04, 0xFF00, 2) emits 0x06, 0x00, 0xFF.
    const std::uint8_t sizeCode = size == 0 ? 0 : size == 1 ? 1 : size == 2 ? 2 : 3;
    out.push_back(static_cast<std::uint8_t>(prefix | sizeCode));
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void mainItem(std::vector<std::uint8_t>& out, std::uint8_t prefix, std::uint16_t bytes, std::uint8_t usage) {
    if (bytes == 0) {
        return;
    }
    item(out, 0x08, usage, 1);                          // Usage
    // Report Count takes two bytes only above 255. For example, 300 bytes give 0x96, 0x2C, 0x01,
    // while 64 gives 0x95, 0x40.
    item(out, 0x94, bytes, bytes > 0xFF ? 2 : 1);       // Report Count
    item(out, prefix, 0x02, 1);                         // Data, Variable, Absolute
}

}  // namespace

std::vector<std::uint8_t> VendorDescriptor(const std::vector<VendorCollection>& collections) {
    std::vector<std::uint8_t> out;
    // Each collection gets the next usage starting at 1. The counter is uint8_t, so it wraps after
    // 255 collections.
    std::uint8_t usage = 1;
    for (const VendorCollection& c : collections) {
        item(out, 0x04, 0xFF00, 2);      // Usage Page (vendor defined)
        item(out, 0x08, usage, 1);       // Usage
        item(out, 0xA0, 0x01, 1);        // Collection (Application)
        if (c.reportId != 0) {
            item(out, 0x84, c.reportId, 1);  // Report ID
        }
        item(out, 0x14, 0x00, 1);        // Logical Minimum 0
        // The value 255 is written in two bytes because a one-byte 0xFF would be read as the
        // signed value -1.
        item(out, 0x24, 0xFF, 2);        // Logical Maximum 255
        item(out, 0x74, 8, 1);           // Report Size 8
        mainItem(out, 0x80, c.inputBytes, usage);    // Input
        mainItem(out, 0x90, c.outputBytes, usage);   // Output
        mainItem(out, 0xB0, c.featureBytes, usage);  // Feature
        item(out, 0xC0, 0, 0);           // End Collection
        ++usage;
    }
    return out;
}

}  // namespace tarvik::kerneltest
