#include "text.h"

#include <gtest/gtest.h>

namespace tarvik::pack {
namespace {

TEST(Text, Utf8ToUtf16AcceptsValidTextOnly) {
    struct Case {
        std::string in;
        bool ok;
        std::u16string out;
    };
    const Case cases[] = {
        {"", true, u""},
        {"Tarvik", true, u"Tarvik"},
        {"\xC3\xA9\xE5\x9B\xBA", true, u"\u00E9\u56FA"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},  // a surrogate pair: two code units
        {"\xC0\xAF", false, u""},                   // overlong '/'
        {"\xED\xA0\x80", false, u""},               // an encoded surrogate
        {"\xE5\x9B", false, u""},                   // cut short
        {"\x80", false, u""},
        {"\xF4\x90\x80\x80", false, u""},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        std::u16string out;
        EXPECT_EQ(utf8ToUtf16(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(Text, ControlCharactersAndLoneSurrogatesAreEscaped) {
    const std::u16string text = u"a\x1B[2J\u0085\"\\\n\u56FA\U0001F600\xD800z";
    EXPECT_EQ(printableText(text), "a\\x1b[2J\\u{85}\"\\\\x0a\u56FA\U0001F600\\u{d800}z");
    EXPECT_EQ(jsonString(text), "\"a\\u001b[2J\u0085\\\"\\\\\\n\u56FA\U0001F600\\ud800z\"");
}

TEST(Text, HexDigitsPadToTheWidth) {
    EXPECT_EQ(hexDigits(0, 4), "0000");
    EXPECT_EQ(hexDigits(0xABCDE, 4), "ABCDE");
    EXPECT_EQ(hexDigits(0x1B, 2, false), "1b");
}

}  // namespace
}  // namespace tarvik::pack
