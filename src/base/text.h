#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The one way the programs show text that comes from outside (device strings, file names, package
// texts, reasons) on a terminal or in JSON, whatever the platform.
namespace tarvik::text {

// At least `width` hex digits of `value`, zero-padded.
std::string hexDigits(std::uint64_t value, int width, bool upper = true);

// Strict: overlong forms, surrogates and truncated sequences are refused.
[[nodiscard]] bool utf8ToUtf16(std::string_view in, std::u16string& out);

// Appends one Unicode scalar value (no surrogate) to UTF-8 text.
void appendUtf8(std::string& out, char32_t code);

// Whether a terminal acts on `code` instead of showing it as text: the C0 controls, DEL, the C1
// controls U+0080 to U+009F (U+009B is a one-character ESC [), the bidirectional embeddings,
// overrides and isolates U+202A to U+202E and U+2066 to U+2069 (which reorder what follows them on
// the line), the line and paragraph separators U+2028 and U+2029, and U+FEFF.
bool actsOnTerminal(char32_t code);

// `text` with every character a terminal would act on shown as an escape: the ASCII ones as \xNN,
// the others as \uNNNN. Each byte of UTF-8 text that is not part of a well-formed sequence is
// shown as \xNN (from 0x80 to 0x9F it is a control to a terminal that reads Latin-1), and each
// unpaired surrogate of UTF-16 text as \uNNNN. Everything else, any script, stays as it is, so
// shown text never moves the cursor, erases a line, or reorders what the line says.
std::string terminalSafe(std::string_view utf8);
std::string terminalSafe(std::u16string_view text);

// `text` as a quoted JSON string, with every character terminalSafe escapes written as \uNNNN
// (\n, \r and \t in their short forms), so that every line parses and shows safely. Bytes of UTF-8
// text that are not UTF-8 become U+FFFD; unpaired surrogates of UTF-16 text stay \uXXXX escapes
// so the value is exact.
std::string jsonQuoted(std::string_view utf8);
std::string jsonQuoted(std::u16string_view text);

}  // namespace tarvik::text
