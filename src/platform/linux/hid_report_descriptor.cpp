#include "platform/linux/hid_report_descriptor.h"

#include <algorithm>
#include <array>

namespace tarvik {
namespace {

enum class ItemType : std::uint8_t { Main = 0, Global = 1, Local = 2, Reserved = 3 };

namespace main_tag {
constexpr std::uint8_t kInput = 0x8;
constexpr std::uint8_t kOutput = 0x9;
constexpr std::uint8_t kCollection = 0xA;
constexpr std::uint8_t kFeature = 0xB;
constexpr std::uint8_t kEndCollection = 0xC;
}  // namespace main_tag

namespace global_tag {
constexpr std::uint8_t kReportSize = 0x7;
constexpr std::uint8_t kReportId = 0x8;
constexpr std::uint8_t kReportCount = 0x9;
constexpr std::uint8_t kPush = 0xA;
constexpr std::uint8_t kPop = 0xB;
}  // namespace global_tag

constexpr std::uint8_t kLongItemPrefix = 0xFE;

enum Kind : std::size_t { kInputKind = 0, kOutputKind = 1, kFeatureKind = 2, kKindCount = 3 };

// The global items that size a report; the others do not change its length.
struct Globals {
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// Bits declared per report of the top-level collection being read, by kind and report id.
class CollectionReports {
public:
    void Reset() {
        bits_.fill(0);
        declared_.fill(false);
    }

    // False when the report grows past what the kernel accepts.
    [[nodiscard]] bool Add(Kind kind, std::uint8_t reportId, std::uint32_t fieldBits) {
        const std::size_t slot = kind * 256 + reportId;
        declared_[slot] = true;
        bits_[slot] += fieldBits;
        return bits_[slot] <= (kMaxReportBytes - 1) * 8;
    }

    HidCollectionReports Summary() const {
        HidCollectionReports out;
        std::array<std::uint16_t*, kKindCount> lengths = {&out.inputReportLength, &out.outputReportLength,
                                                          &out.featureReportLength};
        for (std::size_t kind = 0; kind < kKindCount; ++kind) {
            for (std::size_t id = 0; id < 256; ++id) {
                const std::size_t slot = kind * 256 + id;
                if (!declared_[slot]) {
                    continue;
                }
                const auto length = static_cast<std::uint16_t>((bits_[slot] + 7) / 8 + 1);
                *lengths[kind] = std::max(*lengths[kind], length);
                if (kind == kInputKind) {
                    out.inputReportIds.push_back(static_cast<std::uint8_t>(id));
                }
            }
        }
        return out;
    }

private:
    std::array<std::uint32_t, kKindCount * 256> bits_{};
    std::array<bool, kKindCount * 256> declared_{};
};

}  // namespace

ReportDescriptorResult parseReportDescriptor(std::span<const std::uint8_t> descriptor) {
    if (descriptor.size() > kMaxReportDescriptorSize) {
        return ReportDescriptorError::TooLong;
    }

    HidReportLayout layout;
    Globals globals;
    std::array<Globals, kMaxGlobalStackDepth> globalStack{};
    std::size_t globalDepth = 0;
    std::size_t collectionDepth = 0;
    CollectionReports reports;

    std::size_t pos = 0;
    while (pos < descriptor.size()) {
        const std::uint8_t prefix = descriptor[pos];
        if (prefix == kLongItemPrefix) {
            // Long items carry no report layout; only their length matters.
            if (descriptor.size() - pos < 3) {
                return ReportDescriptorError::Truncated;
            }
            const std::size_t dataSize = descriptor[pos + 1];
            if (descriptor.size() - pos - 3 < dataSize) {
                return ReportDescriptorError::Truncated;
            }
            pos += 3 + dataSize;
            continue;
        }

        static constexpr std::array<std::size_t, 4> kDataSizes = {0, 1, 2, 4};
        const std::size_t dataSize = kDataSizes[prefix & 0x3];
        const auto type = static_cast<ItemType>((prefix >> 2) & 0x3);
        const auto tag = static_cast<std::uint8_t>(prefix >> 4);
        if (descriptor.size() - pos - 1 < dataSize) {
            return ReportDescriptorError::Truncated;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < dataSize; ++i) {
            value |= static_cast<std::uint32_t>(descriptor[pos + 1 + i]) << (8 * i);
        }
        pos += 1 + dataSize;

        if (type == ItemType::Main) {
            switch (tag) {
            case main_tag::kCollection:
                if (collectionDepth == kMaxCollectionDepth) {
                    return ReportDescriptorError::CollectionTooDeep;
                }
                if (collectionDepth == 0) {
                    if (layout.collections.size() == kMaxTopLevelCollections) {
                        return ReportDescriptorError::TooManyCollections;
                    }
                    reports.Reset();
                }
                ++collectionDepth;
                break;
            case main_tag::kEndCollection:
                if (collectionDepth == 0) {
                    return ReportDescriptorError::UnbalancedCollection;
                }
                if (--collectionDepth == 0) {
                    layout.collections.push_back(reports.Summary());
                }
                break;
            case main_tag::kInput:
            case main_tag::kOutput:
            case main_tag::kFeature: {
                // Windows gives no collection to a report declared outside one; neither can we.
                if (collectionDepth == 0) {
                    return ReportDescriptorError::ItemOutsideCollection;
                }
                const Kind kind = tag == main_tag::kInput    ? kInputKind
                                  : tag == main_tag::kOutput ? kOutputKind
                                                             : kFeatureKind;
                if (!reports.Add(kind, globals.reportId, globals.reportSize * globals.reportCount)) {
                    return ReportDescriptorError::ReportTooLong;
                }
                break;
            }
            default:
                break;
            }
        } else if (type == ItemType::Global) {
            switch (tag) {
            case global_tag::kReportSize:
                if (value > kMaxReportFieldBits) {
                    return ReportDescriptorError::BadReportSize;
                }
                globals.reportSize = value;
                break;
            case global_tag::kReportCount:
                if (value > kMaxReportCount) {
                    return ReportDescriptorError::BadReportCount;
                }
                globals.reportCount = value;
                break;
            case global_tag::kReportId:
                if (value == 0 || value > 255) {
                    return ReportDescriptorError::BadReportId;
                }
                globals.reportId = static_cast<std::uint8_t>(value);
                layout.numbered = true;
                break;
            case global_tag::kPush:
                if (globalDepth == kMaxGlobalStackDepth) {
                    return ReportDescriptorError::GlobalStackOverflow;
                }
                globalStack[globalDepth++] = globals;
                break;
            case global_tag::kPop:
                if (globalDepth == 0) {
                    return ReportDescriptorError::GlobalStackUnderflow;
                }
                globals = globalStack[--globalDepth];
                break;
            default:
                break;
            }
        }
        // Local and reserved items name usages and designators; they do not size reports.
    }

    if (collectionDepth != 0) {
        return ReportDescriptorError::UnbalancedCollection;
    }
    if (layout.collections.empty()) {
        return ReportDescriptorError::NoCollection;
    }
    return layout;
}

}  // namespace tarvik
