#pragma once

#include <cstdint>
#include <vector>

namespace tarvik::kerneltest {

// One vendor-defined top-level collection with reports of whole bytes, numbered unless the report
// id is 0. A length of 0 leaves that kind of report out.
struct VendorCollection {
    std::uint8_t reportId = 0;
    std::uint16_t inputBytes = 0;
    std::uint16_t outputBytes = 0;
    std::uint16_t featureBytes = 0;
};

// A report descriptor with one application collection per entry, on the vendor usage page
// 0xFF00, collection n having usage n.
std::vector<std::uint8_t> VendorDescriptor(const std::vector<VendorCollection>& collections);

}  // namespace tarvik::kerneltest
