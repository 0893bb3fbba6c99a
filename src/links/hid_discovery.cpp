#include "links/hid_discovery.h"

#include <cctype>

#include "links/win_hid_device.h"
#include "platform/hid_backend.h"

namespace tarvik {

std::optional<int> MarkerNumber(const std::string& path, const std::string& marker) {
    const std::size_t at = path.find(marker);
    if (marker.empty() || at == std::string::npos) {
        return std::nullopt;
    }
    // The number sits 3 characters after the marker's start ("mi_00", "col02") and is read from at
    // most 2 characters the way the standard string-to-integer conversion reads: blanks, one sign,
    // digits up to the first other character.
    const std::size_t start = at + 3;
    const std::string digits = start < path.size() ? path.substr(start, 2) : std::string();
    std::size_t i = 0;
    while (i < digits.size() && std::isspace(static_cast<unsigned char>(digits[i])) != 0) {
        ++i;
    }
    bool negative = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) {
        negative = digits[i] == '-';
        ++i;
    }
    if (i == digits.size() || std::isdigit(static_cast<unsigned char>(digits[i])) == 0) {
        return std::nullopt;
    }
    int value = 0;
    for (; i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i])) != 0; ++i) {
        value = value * 10 + (digits[i] - '0');
    }
    return negative ? -value : value;
}

namespace hid_discovery {
namespace {

constexpr std::size_t kReservedPaths = 50;

void startList(HidPathList& out) {
    out.clear();
    out.reserve(kReservedPaths);
}

}  // namespace

std::string lowerAscii(const std::string& path) {
    std::string lowered = path;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

std::string interfaceOfPath(const std::string& path) {
    std::string lowered = lowerAscii(path);
    if (const std::size_t col = lowered.find("&col"); col != std::string::npos) {
        std::size_t end = col + 4;
        while (end < lowered.size() && end < col + 6 && std::isdigit(static_cast<unsigned char>(lowered[end])) != 0) {
            ++end;
        }
        lowered.erase(col, end - col);
    }
    if (!lowered.starts_with("\\\\?\\")) {
        return lowered;
    }
    // "\\?\" class "#" hardware id "#" instance "#" interface class
    const std::size_t idEnd = lowered.find('#', lowered.find('#') + 1);
    const std::size_t instanceEnd = idEnd == std::string::npos ? std::string::npos : lowered.find('#', idEnd + 1);
    if (instanceEnd == std::string::npos) {
        return lowered;
    }
    const std::size_t number = lowered.rfind('&', instanceEnd);
    if (number != std::string::npos && number > idEnd) {
        lowered.erase(number, instanceEnd - number);
    }
    return lowered;
}

bool passesInterfaceRule(const std::string& path, std::uint16_t interfaceNumber) {
    if (path.find("mi") == std::string::npos) {
        return interfaceNumber == 0;
    }
    const std::optional<int> number = MarkerNumber(path, "mi");
    return number && *number == static_cast<int>(interfaceNumber);
}

bool passesCollectionRule(const std::string& path, std::uint16_t collectionNumber) {
    const std::optional<int> number = MarkerNumber(path, "col");
    return number && *number == static_cast<int>(collectionNumber);
}

bool ListHidPaths(HidBackend& backend, HidPathList& out) {
    startList(out);
    for (HidInterfaceInfo& info : backend.Enumerate()) {
        if (backend.Query(info.path)) {
            out.push_back(std::move(info.path));
        }
    }
    return !out.empty();
}

bool FindByIds(HidBackend& backend, HidPathList& out, std::uint16_t vendorId, std::uint16_t productId) {
    startList(out);
    HidPathList all;
    if (!ListHidPaths(backend, all)) {
        return false;
    }
    for (std::string& path : all) {
        // Asked again, as a separate open would: the device may have gone since the listing.
        const auto info = backend.Query(path);
        if (info && info->vendorId == vendorId && info->productId == productId) {
            out.push_back(std::move(path));
        }
    }
    return !out.empty();
}

bool FindByInterface(HidBackend& backend, HidPathList& out, std::uint16_t vendorId, std::uint16_t productId,
                     std::uint16_t interfaceNumber) {
    startList(out);
    HidPathList matching;
    if (!FindByIds(backend, matching, vendorId, productId)) {
        return false;
    }
    for (std::string& path : matching) {
        if (passesInterfaceRule(path, interfaceNumber)) {
            out.push_back(std::move(path));
        }
    }
    return !out.empty();
}

bool FindByCollection(HidBackend& backend, HidPathList& out, std::uint16_t vendorId, std::uint16_t productId,
                      std::uint16_t interfaceNumber, std::uint16_t collectionNumber) {
    startList(out);
    HidPathList matching;
    if (!FindByInterface(backend, matching, vendorId, productId, interfaceNumber)) {
        return false;
    }
    for (std::string& path : matching) {
        if (passesCollectionRule(path, collectionNumber)) {
            out.push_back(std::move(path));
        }
    }
    return !out.empty();
}

bool PathHasIds(HidBackend& backend, const std::string& path, std::uint16_t vendorId, std::uint16_t productId) {
    if (path.empty()) {
        return false;
    }
    const auto info = backend.Query(path);
    return info && info->vendorId == vendorId && info->productId == productId;
}

bool PathHasInterface(HidBackend& backend, const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
                      std::uint16_t interfaceNumber) {
    // Notification paths may come in capitals; the rules read the lowered copy.
    const std::string lowered = lowerAscii(path);
    return PathHasIds(backend, lowered, vendorId, productId) && passesInterfaceRule(lowered, interfaceNumber);
}

bool PathHasCollection(HidBackend& backend, const std::string& path, std::uint16_t vendorId,
                       std::uint16_t productId, std::uint16_t interfaceNumber, std::uint16_t collectionNumber) {
    if (path.empty()) {
        return false;
    }
    const std::string lowered = lowerAscii(path);
    return PathHasInterface(backend, lowered, vendorId, productId, interfaceNumber) &&
           passesCollectionRule(lowered, collectionNumber);
}

}  // namespace hid_discovery
}  // namespace tarvik
