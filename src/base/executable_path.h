#pragma once

#include <filesystem>

namespace tarvik::files {

// The running executable's own file, and its directory (not the working directory). Empty when
// the system cannot tell.
std::filesystem::path executablePath();
inline std::filesystem::path executableDirectory() { return executablePath().parent_path(); }

}  // namespace tarvik::files
