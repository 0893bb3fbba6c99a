// Feeds arbitrary deciphered bytes to the package parser. Whatever parses must serialize back to
// exactly the same bytes, and the cipher must undo itself on any length.
#include <algorithm>
#include <cstdlib>

#include "package/package.h"
#include "package/tea.h"
#include "package_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    tarvik::PackageInfo info;
    std::string error;
    if (tarvik::parsePackage(input, info, &error)) {
        const auto again = tarvik::pack::serializePackage(info);
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
    } else if (error.empty()) {
        std::abort();
    }

    const tarvik::tea::Key key{0x01234567, 0x89ABCDEF, 0xFF000000, 0x80000000};
    const tarvik::tea::TailMask mask{'F', 'u', 'z', 0, 0, 0, 0};
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    tarvik::tea::decipher(bytes, key, mask);
    tarvik::tea::encipher(bytes, key, mask);
    if (!std::equal(bytes.begin(), bytes.end(), input.begin(), input.end())) std::abort();
    return 0;
}
