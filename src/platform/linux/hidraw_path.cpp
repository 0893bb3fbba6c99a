#include "platform/linux/hidraw_path.h"

#include <charconv>
#include <cstdio>

namespace tarvik {
namespace {

template <typename T>
std::optional<T> parseHex(std::string_view text) {
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<HidDeviceId> parseHidId(std::string_view text) {
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    // The kernel prints 32-bit fields; USB ids are their low 16 bits.
    const auto bus = parseHex<std::uint32_t>(text.substr(0, first));
    const auto vendor = parseHex<std::uint32_t>(text.substr(first + 1, second - first - 1));
    const auto product = parseHex<std::uint32_t>(text.substr(second + 1));
    if (!bus || !vendor || !product || *bus > 0xFFFF || *vendor > 0xFFFF || *product > 0xFFFF) {
        return std::nullopt;
    }
    return HidDeviceId{static_cast<std::uint16_t>(*bus), static_cast<std::uint16_t>(*vendor),
                       static_cast<std::uint16_t>(*product)};
}

std::optional<unsigned> parseSysfsNumber(std::string_view text, int base) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string formatHidPath(std::string_view devnode, std::uint16_t vendorId, std::uint16_t productId,
                          std::optional<unsigned> interfaceNumber, std::size_t collection,
                          std::size_t collectionCount) {
    std::string path(devnode);
    char part[32];
    std::snprintf(part, sizeof part, "#vid_%04x&pid_%04x", vendorId, productId);
    path += part;
    if (interfaceNumber) {
        std::snprintf(part, sizeof part, "&mi_%02u", *interfaceNumber);
        path += part;
    }
    if (collectionCount > 1) {
        std::snprintf(part, sizeof part, "&col%02zu", collection);
        path += part;
    }
    return path;
}

std::string_view hidPathNode(std::string_view path) {
    const std::size_t hash = path.find('#');
    return hash == std::string_view::npos ? std::string_view() : path.substr(0, hash);
}

}  // namespace tarvik
