#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::pack {

// At least `width` hex digits of `value`, zero-padded.
std::string hexDigits(std::uint64_t value, int width, bool upper = true);

// Strict: overlong forms, surrogates and truncated sequences are refused.
[[nodiscard]] bool utf8ToUtf16(std::string_view in, std::u16string& out);

// Package texts come from outside and may hold anything a terminal would act on; control
// characters and unpaired surrogates are shown as escapes (\x1b, \u{d800}) instead.
std::string printableText(std::u16string_view text);

// A quoted JSON string. Unpaired surrogates stay \uXXXX escapes so the value is exact.
std::string jsonString(std::u16string_view text);

}  // namespace tarvik::pack
