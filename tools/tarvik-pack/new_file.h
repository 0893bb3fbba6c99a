#pragma once

#include <filesystem>
#include <string_view>

namespace tarvik::pack {

enum class Readers {
    // The creating user alone, from the moment the file exists: mode 0600 on POSIX systems; on
    // Windows a protected access list with that user's one entry, given to the creation itself,
    // so that the folder's inherited entries never apply.
    Owner,
    // Everyone who may read the folder (POSIX: 0644 less the umask; Windows: the folder's
    // inherited access list).
    Everyone,
};

// Creates `path` afresh, never replacing or following what lies there, and writes `text` into it.
// False, with no file left behind, when any of that fails.
[[nodiscard]] bool createNewFile(const std::filesystem::path& path, std::string_view text, Readers readers);

}  // namespace tarvik::pack
