#pragma once

#include <string>
#include <string_view>

namespace tarvik::line {

// Device text (UTF-8, as the store holds it) with every control character shown as an escape, as
// tarvik-flash shows it on a terminal.
std::string shown(std::string_view text);
// Device text as a quoted JSON string.
std::string jsonText(std::string_view text);
// Text for an HTML page: shown(), then with the characters HTML gives a meaning escaped.
std::string htmlText(std::string_view text);
// A CSV field, quoted: the value itself, whatever it holds.
std::string csvField(std::string_view text);

}  // namespace tarvik::line
