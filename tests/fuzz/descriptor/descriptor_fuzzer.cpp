#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "platform/linux/hid_report_descriptor.h"

// Any bytes sysfs could hand over: the parser must stay inside them, and what it accepts must keep
// the limits the rest of the link relies on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = tarvik::parseReportDescriptor(std::span<const std::uint8_t>(data, size));
    const auto* layout = std::get_if<tarvik::HidReportLayout>(&result);
    if (layout == nullptr) {
        return 0;
    }
    if (layout->collections.empty() || layout->collections.size() > tarvik::kMaxTopLevelCollections) {
        std::abort();
    }
    for (const tarvik::HidCollectionReports& collection : layout->collections) {
        for (std::uint16_t length :
             {collection.inputReportLength, collection.outputReportLength, collection.featureReportLength}) {
            if (length > tarvik::kMaxReportBytes) {
                std::abort();
            }
        }
        if ((collection.inputReportLength == 0) != collection.inputReportIds.empty()) {
            std::abort();
        }
        for (std::size_t i = 1; i < collection.inputReportIds.size(); ++i) {
            if (collection.inputReportIds[i - 1] >= collection.inputReportIds[i]) {
                std::abort();
            }
        }
        if (!layout->numbered && !collection.inputReportIds.empty() &&
            (collection.inputReportIds.size() != 1 || collection.inputReportIds[0] != 0)) {
            std::abort();
        }
    }
    return 0;
}
