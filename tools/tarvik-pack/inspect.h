#pragma once

#include <string>
#include <vector>

#include "image.h"
#include "package/package.h"

namespace tarvik::pack {

// A person's view of a package: one field per line, then the segment list.
std::string describePackage(const PackageInfo& info, const std::vector<SegmentSummary>& segments, bool showPassword);

// One JSON object with the keys title, chipName, hasPassword, password (only when `showPassword`),
// linkMode, vendorId, productId, serialBaudRate, imageSize, checksum, image (lowercase hex) and
// segments (address, length, sum), followed by a newline.
std::string packageJson(const PackageInfo& info, const std::vector<SegmentSummary>& segments, bool showPassword);

}  // namespace tarvik::pack
