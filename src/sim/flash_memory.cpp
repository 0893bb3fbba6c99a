/*
 * Keeps a sparse simulated flash in 4 KiB pages created on first write, each with a bitmap of the
 * bytes actually written, so that reads, written checks and the run listing can tell erased bytes
 * from written ones. imageSegments splits an image into big-endian address/length headers and
 * their data. flashMismatch writes those segments into a fresh FlashMemory and compares its runs
 * with the device's, run by run, naming the first difference it finds.
 */
#include "sim/flash_memory.h"

#include <cstdio>


namespace tarvik::sim {

// Each byte looks up its own page, so a write may cross page boundaries, and the uint32_t address
// wraps to 0 after 0xFFFFFFFF. `written` counts distinct addresses: writing a byte again changes
// its data but not the count.
void FlashMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        // operator[] creates the page, filled with 0xFF by its constructor, on first touch.
        Page& page = pages[address >> kPageBits];
        const std::uint32_t offset = address & (kPageSize - 1);
        if (!page.isSet.test(offset)) {
            page.isSet.set(offset);
            ++written;
        }
        page.data[offset] = byte;
        ++address;
    }
}

// Never creates pages: bytes of an absent page read 0xFF, and unset bytes of a present page read
// 0xFF from the Page constructor.
std::vector<std::uint8_t> FlashMemory::read(std::uint32_t address, std::size_t count) const {
    std::vector<std::uint8_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i, ++address) {
        auto page = pages.find(address >> kPageBits);
        out.push_back(page == pages.end() ? std::uint8_t{0xFF} : page->second.data[address & (kPageSize - 1)]);
    }
    return out;
}

// A count of 0 gives true.
bool FlashMemory::isWritten(std::uint32_t address, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i, ++address) {
        auto page = pages.find(address >> kPageBits);
        if (page == pages.end() || !page->second.isSet.test(address & (kPageSize - 1))) {
            return false;
        }
    }
    return true;
}

std::vector<FlashMemory::Range> FlashMemory::ranges() const {
    std::vector<Range> out;
    std::uint32_t nextAddress = 0;
    // std::map visits pages by ascending number and offsets ascend within a page, so runs come out
    // in address order and a run continues across a page boundary; bytes at 0x0FFF and 0x1000 make
    // one 2-byte range at 0x0FFF.
    for (const auto& [number, page] : pages) {
        for (std::uint32_t offset = 0; offset < kPageSize; ++offset) {
            if (!page.isSet.test(offset)) {
                continue;
            }
            const std::uint32_t address = (number << kPageBits) | offset;
            if (out.empty() || address != nextAddress) {
                out.push_back(Range{address, {}});
            }
            out.back().bytes.push_back(page.data[offset]);
            nextAddress = address + 1;
        }
    }
    return out;
}

void FlashMemory::clear() {
    pages.clear();
    written = 0;
}

namespace {

std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

std::optional<std::vector<ImageSegment>> imageSegments(std::span<const std::uint8_t> image) {
    std::vector<ImageSegment> segments;
    std::size_t pos = 0;
    while (pos < image.size()) {
        // Fewer than 8 bytes left means the image ends inside a header; e.g. 3 trailing bytes give
        // nullopt.
        if (image.size() - pos < 8) {
            return std::nullopt;
        }
        const std::uint32_t address = bigEndian32(image.subspan(pos, 4));
        const std::uint32_t length = bigEndian32(image.subspan(pos + 4, 4));
        pos += 8;
        // Compared by subtraction so that a huge length cannot overflow pos + length.
        if (image.size() - pos < length) {
            return std::nullopt;
        }
        const auto data = image.subspan(pos, length);
        segments.push_back(ImageSegment{address, {data.begin(), data.end()}});
        pos += length;
    }
    return segments;
}

std::optional<std::string> flashMismatch(const FlashMemory& flash, std::span<const std::uint8_t> image) {
    const auto segments = imageSegments(image);
    if (!segments) {
        return "the image ends inside a segment";
    }
    // Building the expected flash by writing lets later segments overwrite earlier ones and merges
    // adjacent segments: 16 bytes at 0x100 and 16 at 0x110 are expected as one 32-byte run.
    FlashMemory expected;
    for (const ImageSegment& segment : *segments) {
        expected.write(segment.address, segment.data);
    }
    const auto want = expected.ranges();
    const auto have = flash.ranges();
    for (std::size_t i = 0; i < want.size() || i < have.size(); ++i) {
        if (i >= have.size()) {
            return "missing " + std::to_string(want[i].bytes.size()) + " bytes at " + hex32(want[i].address);
        }
        if (i >= want.size()) {
            return "stray " + std::to_string(have[i].bytes.size()) + " bytes at " + hex32(have[i].address);
        }
        // Runs that differ in start or length are reported with both sides' start and size.
        if (want[i].address != have[i].address || want[i].bytes.size() != have[i].bytes.size()) {
            return "flash holds " + std::to_string(have[i].bytes.size()) + " bytes at " + hex32(have[i].address) +
                   ", the image " + std::to_string(want[i].bytes.size()) + " bytes at " + hex32(want[i].address);
        }
        for (std::size_t k = 0; k < want[i].bytes.size(); ++k) {
            if (want[i].bytes[k] != have[i].bytes[k]) {
                return "byte at " + hex32(want[i].address + static_cast<std::uint32_t>(k)) + " differs";
            }
        }
    }
    return std::nullopt;
}

}  // namespace tarvik::sim
