#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::win32 {

// The system's texts are UTF-16, the rest of the program's UTF-8. Invalid sequences become
// U+FFFD either way rather than an empty text.
std::wstring toWide(std::string_view text);
std::string toUtf8(std::wstring_view text);

// The program's arguments after its name, as UTF-8, from the UTF-16 command line: main's own went
// through the ANSI code page, which cannot hold every file name or title.
std::vector<std::string> commandLineArguments();

// Standard output and error carry UTF-8 and end their lines in "\n" alone, byte for byte as on
// Linux (scripts read the tools' JSON lines; a console ends a line at "\n" too).
void useUtf8OutputStreams();

}  // namespace tarvik::win32
