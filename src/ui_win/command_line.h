#pragma once

#include <string>
#include <string_view>

namespace tarvik::win32 {

// `argument` quoted for a command line so that the C runtime's and CommandLineToArgvW's parsing
// give it back as exactly one argument, whatever its spaces, quotes and backslashes.
std::wstring quoteArgument(std::wstring_view argument);

}  // namespace tarvik::win32
