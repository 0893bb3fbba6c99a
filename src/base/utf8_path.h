#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik::files {

// Paths from and to the program's UTF-8 text. On Windows std::filesystem takes a narrow string
// in the ANSI code page, which cannot hold every file name; these never go through it.
std::filesystem::path pathFromUtf8(std::string_view text);
// For messages and names in records: never throws, also for a Windows name that is no valid
// UTF-16 (each unpaired surrogate shows as U+FFFD).
std::string utf8Path(const std::filesystem::path& path);

// Appends one Unicode scalar value (no surrogate) to UTF-8 text.
void appendUtf8(std::string& out, char32_t code);

}  // namespace tarvik::files
