#pragma once

#include <string>
#include <vector>

#include "image.h"
#include "package/package.h"
#include "package/signature.h"

namespace tarvik::pack {

// A person's view of a package: one field per line, the state of its signature, then the segment
// list.
std::string describePackage(const PackageInfo& info, const std::vector<SegmentSummary>& segments,
                            SignatureCheck signature, bool showPassword);

// One JSON object with the keys title, chipName, hasPassword, password (only when `showPassword`),
// linkMode, vendorId, productId, serialBaudRate, imageSize, checksum, signature (valid, unchecked,
// missing, unreadable, malformed or not-valid), image (lowercase hex) and segments (address,
// length, sum), followed by a newline.
std::string packageJson(const PackageInfo& info, const std::vector<SegmentSummary>& segments,
                        SignatureCheck signature, bool showPassword);

}  // namespace tarvik::pack
