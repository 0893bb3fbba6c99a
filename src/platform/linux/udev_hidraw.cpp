/*
 * Turns each hidraw node into one record per top-level collection of its report descriptor, using
 * sysfs and the device database only, so no node is opened. The vendor and product ids come from
 * the parent HID device's HID_ID property, and the descriptor comes from its sysfs copy. For USB
 * devices, the USB parents add an interface number to the path and a control route.
 * enumerateHidrawCollections does this for every hidraw node. resolveHidPath maps path text back
 * to its node and rebuilds the records, so a path matches only if formatting it again gives the
 * same text.
 */
#include "platform/linux/udev_hidraw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/linux/hid_report_descriptor.h"
#include "platform/linux/hidraw_path.h"
#include "platform/linux/unique_fd.h"

namespace tarvik {
namespace {

// Bus value of HID_ID that selects the USB parent lookups; on any other bus the interface number
// and route stay empty.
constexpr std::uint16_t kBusUsb = 0x0003;

// Reads a sysfs file of at most `limit` bytes; empty when it is missing or longer.
std::optional<std::vector<std::uint8_t>> readSmallFile(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    // One byte more than the limit, so an oversized file is detected: with limit 32, a 33-byte
    // file fills 33 bytes and fails the size check below instead of being cut short.
    std::vector<std::uint8_t> bytes(limit + 1);
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    if (size > limit) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

// The USB interface number, for an interface of a composite USB device only: Windows marks only
// those paths with "mi_", and the interface rule reads a path without it as interface 0.
std::optional<unsigned> compositeInterfaceNumber(udev_device* hid) {
    udev_device* interface = udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_interface");
    udev_device* device = udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_device");
    if (interface == nullptr || device == nullptr) {
        return std::nullopt;
    }
    const char* interfaces = udev_device_get_sysattr_value(device, "bNumInterfaces");
    const char* number = udev_device_get_sysattr_value(interface, "bInterfaceNumber");
    if (interfaces == nullptr || number == nullptr) {
        return std::nullopt;
    }
    // bNumInterfaces is read in decimal and bInterfaceNumber in hex. A device with one interface
    // gets no number, so its paths carry no interface part.
    const auto count = parseSysfsNumber(interfaces, 10);
    if (!count || *count < 2) {
        return std::nullopt;
    }
    return parseSysfsNumber(number, 16);
}

// The interface's endpoints are the "ep_XX" folders of its sysfs device, XX being the endpoint
// address in hex (bit 7 set for IN), each with its transfer type in "type".
bool hasInterruptOutEndpoint(const std::string& interfaceSyspath) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(interfaceSyspath, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("ep_")) {
            continue;
        }
        const auto address = parseSysfsNumber(std::string_view(name).substr(3), 16);
        // ep_81 gives 0x81 with bit 7 set and is skipped as IN, while ep_02 is checked. ep_00,
        // endpoint 0, passes this test, but its type text does not start with "Interrupt".
        if (!address || (*address & 0x80U) != 0) {
            continue;
        }
        const auto type = readSmallFile(entry.path().string() + "/type", 32);
        if (type && std::string_view(reinterpret_cast<const char*>(type->data()), type->size()).starts_with("Interrupt")) {
            return true;
        }
    }
    return false;
}

// Needs both USB parents, a usbfs node for the device, and an interface number that fits in a
// byte. Otherwise there is no route and the collections carry none.
std::optional<UsbControlRoute> usbControlRoute(udev_device* hid) {
    udev_device* interface = udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_interface");
    udev_device* device = udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_device");
    if (interface == nullptr || device == nullptr) {
        return std::nullopt;
    }
    const char* node = udev_device_get_devnode(device);
    const char* number = udev_device_get_sysattr_value(interface, "bInterfaceNumber");
    const auto interfaceNumber = number == nullptr ? std::nullopt : parseSysfsNumber(number, 16);
    if (node == nullptr || !interfaceNumber || *interfaceNumber > 0xFF) {
        return std::nullopt;
    }
    UsbControlRoute route;
    route.usbfsNode = node;
    route.usbfsDevnum = udev_device_get_devnum(device);
    route.interfaceNumber = static_cast<std::uint8_t>(*interfaceNumber);
    // Tells a caller whether hidraw's output calls would use an interrupt endpoint rather than
    // endpoint 0.
    route.interruptOut = hasInterruptOutEndpoint(udev_device_get_syspath(interface));
    return route;
}

}  // namespace

std::vector<HidrawCollection> hidrawCollections(udev_device* hidraw) {
    const char* devnode = udev_device_get_devnode(hidraw);
    // Any devtype is accepted; only the nearest parent in the hid subsystem matters.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    if (devnode == nullptr || hid == nullptr) {
        return {};
    }
    const char* hidId = udev_device_get_property_value(hid, "HID_ID");
    const auto ids = hidId == nullptr ? std::nullopt : parseHidId(hidId);
    if (!ids) {
        return {};
    }
    // sysfs holds the descriptor the kernel parsed, so enumeration needs no open of the node.
    const auto descriptor = readSmallFile(std::string(udev_device_get_syspath(hid)) + "/report_descriptor",
                                          kMaxReportDescriptorSize);
    if (!descriptor) {
        return {};
    }
    // A descriptor that fails to parse gives no collections at all, not a partial list.
    const auto parsed = parseReportDescriptor(*descriptor);
    const auto* layout = std::get_if<HidReportLayout>(&parsed);
    if (layout == nullptr) {
        return {};
    }
    // Computed once per node and shared by all its collections, since they sit on the same
    // interface.
    const std::optional<unsigned> interfaceNumber =
        ids->bus == kBusUsb ? compositeInterfaceNumber(hid) : std::nullopt;
    const std::optional<UsbControlRoute> usbRoute = ids->bus == kBusUsb ? usbControlRoute(hid) : std::nullopt;

    std::vector<HidrawCollection> out;
    out.reserve(layout->collections.size());
    for (std::size_t i = 0; i < layout->collections.size(); ++i) {
        const HidCollectionReports& reports = layout->collections[i];
        HidrawCollection collection;
        // The 1-based index and the collection count keep the paths of one node distinct.
        // resolveHidPath depends on this text being rebuilt identically.
        collection.info.path = formatHidPath(devnode, ids->vendorId, ids->productId, interfaceNumber, i + 1,
                                             layout->collections.size());
        collection.info.vendorId = ids->vendorId;
        collection.info.productId = ids->productId;
        collection.info.inputReportLength = reports.inputReportLength;
        collection.info.outputReportLength = reports.outputReportLength;
        collection.info.featureReportLength = reports.featureReportLength;
        collection.devnode = devnode;
        // The hidraw node's own device number, unlike usbfsDevnum, which is the USB device's.
        collection.devnum = udev_device_get_devnum(hidraw);
        collection.numbered = layout->numbered;
        collection.inputReportIds = reports.inputReportIds;
        collection.usbRoute = usbRoute;
        out.push_back(std::move(collection));
    }
    return out;
}

std::vector<HidrawCollection> enumerateHidrawCollections(udev* context) {
    std::vector<HidrawCollection> out;
    UdevEnumeratePtr enumerate(udev_enumerate_new(context));
    // Any enumeration failure yields an empty list, indistinguishable from no devices present.
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return out;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevDevicePtr device(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
        if (!device) {
            continue;  // removed while we looked
        }
        for (HidrawCollection& collection : hidrawCollections(device.get())) {
            out.push_back(std::move(collection));
        }
    }
    return out;
}

std::optional<HidrawCollection> resolveHidPath(udev* context, const std::string& path) {
    const std::string node(hidPathNode(path));
    struct stat info {};
    // An empty node, a missing file or a non-character node ends the lookup before the device
    // database is asked.
    if (node.empty() || ::stat(node.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return std::nullopt;
    }
    // The path text comes from outside (a notification, the caller); only a node the device
    // database knows as hidraw is looked at further.
    UdevDevicePtr device(udev_device_new_from_devnum(context, 'c', info.st_rdev));
    if (!device) {
        return std::nullopt;
    }
    // Device number alone does not prove hidraw, since another character device could share the
    // node path text; the subsystem check does.
    const char* subsystem = udev_device_get_subsystem(device.get());
    if (subsystem == nullptr || std::string_view(subsystem) != "hidraw") {
        return std::nullopt;
    }
    // The descriptor is read again now, so a path whose ids, interface or collection index no
    // longer match yields nothing.
    for (HidrawCollection& collection : hidrawCollections(device.get())) {
        if (collection.info.path == path) {
            return std::move(collection);
        }
    }
    return std::nullopt;
}

}  // namespace tarvik
