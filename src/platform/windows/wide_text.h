#pragma once

#include <string>
#include <string_view>

namespace tarvik::win32 {

// The system's texts are UTF-16, the rest of the program's UTF-8. Invalid sequences become
// U+FFFD either way rather than an empty text.
std::wstring toWide(std::string_view text);
std::string toUtf8(std::wstring_view text);

}  // namespace tarvik::win32
