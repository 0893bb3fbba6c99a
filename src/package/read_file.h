#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::detail {

enum class ReadFileResult { Ok, NotFound, Unreadable, TooLarge };

// Reads a whole file as raw bytes, stopping as soon as it turns out larger than `maxSize`, so a
// huge or endless file never fills memory.
[[nodiscard]] ReadFileResult readFileCapped(const std::filesystem::path& path, std::size_t maxSize,
                                            std::vector<std::uint8_t>& out);

// The problem a failed read names in a message.
const char* describe(ReadFileResult result);

}  // namespace tarvik::detail
