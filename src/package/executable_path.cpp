/*
 * Reads /proc/self/exe for the running program's path; empty on failure.
 */
#include "package/package.h"

namespace tarvik {

std::filesystem::path executablePath() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

}  // namespace tarvik
