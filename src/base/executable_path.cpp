#include "base/executable_path.h"

namespace tarvik::files {

std::filesystem::path executablePath() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

}  // namespace tarvik::files
