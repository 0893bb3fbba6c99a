#include "base/text.h"

#include <gtest/gtest.h>

namespace tarvik::text {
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
    const std::u16string sample = u"a\x1B[2J\u0085\"\\\n\u56FA\U0001F600\xD800z";
    EXPECT_EQ(terminalSafe(sample), "a\\x1b[2J\\u0085\"\\\\x0a\u56FA\U0001F600\\ud800z");
    EXPECT_EQ(jsonQuoted(sample), "\"a\\u001b[2J\\u0085\\\"\\\\\\n\u56FA\U0001F600\\ud800z\"");
}

// Whatever a name holds, the terminal shows it as text and a JSON line carries it as text: no
// control sequence, no line of its own, no reordering of the line; any script unchanged. The
// UTF-8 and the UTF-16 forms of a name come out alike.
TEST(Text, EveryCharacterATerminalActsOnIsEscapedInBothForms) {
    struct Case {
        const char* what;
        std::string in;
        std::string terminal;
        std::string json;
    };
    const Case cases[] = {
        {"an ESC sequence", "a\x1b[2Kb", "a\\x1b[2Kb", "\"a\\u001b[2Kb\""},
        {"CR", "a\rb", "a\\x0db", "\"a\\rb\""},
        {"BEL", "a\ab", "a\\x07b", "\"a\\u0007b\""},
        {"a newline", "a\nb", "a\\x0ab", "\"a\\nb\""},
        {"U+009B", "a\xC2\x9B" "2Jb", "a\\u009b2Jb", "\"a\\u009b2Jb\""},
        {"RLO", "a\xE2\x80\xAE" "b", "a\\u202eb", "\"a\\u202eb\""},
        {"LRE", "\xE2\x80\xAA", "\\u202a", "\"\\u202a\""},
        {"LRI", "a\xE2\x81\xA6" "b", "a\\u2066b", "\"a\\u2066b\""},
        {"PDI", "\xE2\x81\xA9", "\\u2069", "\"\\u2069\""},
        {"U+2028", "a\xE2\x80\xA8" "b", "a\\u2028b", "\"a\\u2028b\""},
        {"U+2029", "\xE2\x80\xA9", "\\u2029", "\"\\u2029\""},
        {"U+FEFF", "\xEF\xBB\xBF" "a", "\\ufeffa", "\"\\ufeffa\""},
        {"valid CJK", "\xE5\x9B\xBA\xE4\xBB\xB6", "\xE5\x9B\xBA\xE4\xBB\xB6", "\"\xE5\x9B\xBA\xE4\xBB\xB6\""},
        // Their neighbours are text: no-break space, U+202F, U+2030, U+206A.
        {"neighbours", "\xC2\xA0\xE2\x80\xAF\xE2\x80\xB0\xE2\x81\xAA", "\xC2\xA0\xE2\x80\xAF\xE2\x80\xB0\xE2\x81\xAA",
         "\"\xC2\xA0\xE2\x80\xAF\xE2\x80\xB0\xE2\x81\xAA\""},
        {"an invalid byte", "a\xFF" "b", "a\\xffb", "\"a\\ufffdb\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(terminalSafe(c.in), c.terminal);
        EXPECT_EQ(jsonQuoted(c.in), c.json);
        // Escaping what is escaped changes nothing: a message may be shown through it twice.
        EXPECT_EQ(terminalSafe(c.terminal), c.terminal);
        std::u16string units;
        if (utf8ToUtf16(c.in, units)) {
            EXPECT_EQ(terminalSafe(units), c.terminal);
            EXPECT_EQ(jsonQuoted(units), c.json);
        }
    }
}

// What a device may put in its strings never reaches the terminal as a control: no C0, DEL, ESC or
// C1 character, in UTF-8 or as a raw byte; printable text of any script stays as it is.
TEST(Text, ShowsNoControlCharacterOnTheTerminal) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"SN-0042 \xE4\xB8\xB2\xE5\x8F\xA3 \xC3\xA9\xC2\xA0\xF0\x9F\x94\x8C",
         "SN-0042 \xE4\xB8\xB2\xE5\x8F\xA3 \xC3\xA9\xC2\xA0\xF0\x9F\x94\x8C"},
        {std::string("port\x1b]0;x\x07", 10), "port\\x1b]0;x\\x07"},
        {std::string("N1\nN2\r\t\0\x7f", 9), "N1\\x0aN2\\x0d\\x09\\x00\\x7f"},
        // C1 controls as UTF-8: U+009B is a one-character ESC [, U+0085 a newline.
        {"\xC2\x9B" "2J\xC2\x85\xC2\x80\xC2\x9F", "\\u009b2J\\u0085\\u0080\\u009f"},
        // Bytes that are not UTF-8: C1 controls to a Latin-1 terminal, and the rest with them.
        {"\x9B" "2J\x85", "\\x9b2J\\x85"},
        {"\xC0\xAF\xFF\xE4\xB8", "\\xc0\\xaf\\xff\\xe4\\xb8"},
        // A continuation byte from 0x80 to 0x9F inside a well-formed character is no control.
        {"\xC4\x80\xE4\xB8\x80", "\xC4\x80\xE4\xB8\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminalSafe(c.in), c.out);
    }
}

TEST(Text, HexDigitsPadToTheWidth) {
    EXPECT_EQ(hexDigits(0, 4), "0000");
    EXPECT_EQ(hexDigits(0xABCDE, 4), "ABCDE");
    EXPECT_EQ(hexDigits(0x1B, 2, false), "1b");
}

}  // namespace
}  // namespace tarvik::text
