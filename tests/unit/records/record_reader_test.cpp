// What push and the shipper read from a log line: strict JSON, then a record of version 1 or 2.
#include <gtest/gtest.h>

#include <string>

#include "records/json_reader.h"
#include "records/record_id.h"
#include "records/record_line.h"

namespace tarvik::records {
namespace {

// Each case pairs a text with whether parseJson must accept it. The last three cases set the
// nesting limit at exactly kMaxJsonDepth: that many opening brackets pass, one more fails, and
// 100000 unclosed brackets must also be refused.
TEST(JsonReader, TakesWhatRfc8259AllowsAndNothingElse) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"a":[1,-0.5,2e10,true,false,null,"x"]})", true},
        {" \t\r\n{}\n", true},
        {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t")", true},
        {"\"\xc3\xa9\"", true},
        {"", false},
        {"{", false},
        {"{}{}", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {".5", false},
        {"1e", false},
        {"+1", false},
        {"tru", false},
        {"nul", false},
        {"'a'", false},
        {"\"a\tb\"", false},             // a bare control character
        {"\"\\x41\"", false},            // no such escape
        {"\"\\ud800\"", false},          // a lone high surrogate
        {"\"\\udc00\"", false},          // a lone low surrogate
        {"\"\\ud800\\u0041\"", false},   // a high surrogate without its low one
        {"\"\xc3\"", false},             // cut short
        {"\"\xc0\xaf\"", false},         // overlong
        {"\"\xed\xa0\x80\"", false},     // a surrogate in UTF-8
        {"\"\xf4\x90\x80\x80\"", false}, // past U+10FFFF
        {"\"\x80\"", false},             // a stray continuation byte
        {R"({"a":1,"a":2})", false},     // one name twice
        {"{\"a\" 1}", false},
        {"[1 2]", false},
        {"// c\n{}", false},
        {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), true},
        {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false},
        {std::string(100000, '['), false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto value = parseJson(c.text, &error);
        // A valid text must yield a value and leave the error empty, and an invalid one must yield
        // no value and fill the error. The message shows only the first 60 characters, so the long
        // bracket cases stay short in the output.
        EXPECT_EQ(value.has_value(), c.valid) << c.text.substr(0, 60);
        EXPECT_EQ(error.empty(), c.valid) << c.text.substr(0, 60);
    }
}

TEST(JsonReader, KeepsNumbersAsWrittenAndDecodesStrings) {
    const auto value = parseJson(R"({"n":12345678901234567890,"s":"a\"\\\u0001\u00e9\ud83d\ude00","b":true})");
    ASSERT_TRUE(value);
    ASSERT_NE(value->member("n"), nullptr);
    EXPECT_EQ(value->member("n")->text, "12345678901234567890");
    EXPECT_EQ(value->member("s")->text, "a\"\\\x01\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_TRUE(value->member("b")->boolean);
    // member gives null for a name the object lacks, rather than failing.
    EXPECT_EQ(value->member("missing"), nullptr);
}

// A version 1 line has no schema, id or station field. Its serial number holds an ESC control
// character that the record must keep as it is.
constexpr const char* kVersion1 =
    R"({"start":"2026-12-14T09:59:58.000Z","end":"2026-12-14T09:59:59.999Z","seconds":1.999,"package":"a.gini",)"
    R"("sha256":"00","imageSize":1,"checksum":2,"link":"hid","location":"1-1.2","serialNumber":"SN\u001b[2J",)"
    R"("node":"/dev/hidraw0","result":"failed","value":2,"reason":"no answer","bytesWritten":0})";

// In version 1 the station comes from the caller, the id is legacyRecordId of the whole line (32
// characters), and hour is a time cut down to its UTC hour.
TEST(RecordLine, ReadsVersionOneWithTheGivenStationAndAnIdFromItsBytes) {
    std::string error;
    const auto record = parseRecordLine(kVersion1, "line-7", &error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->station, "line-7");
    EXPECT_EQ(record->id, legacyRecordId(kVersion1));
    EXPECT_EQ(record->id.size(), 32u);
    EXPECT_EQ(record->hour, "2026-12-14T09");
    EXPECT_EQ(record->serialNumber, "SN\x1b[2J") << "stored whole, escaped only when shown";
    EXPECT_EQ(record->line, kVersion1) << "the line is kept byte for byte";
    EXPECT_FALSE(record->simulated);
    // The same bytes always make the same id; other bytes another.
    EXPECT_EQ(parseRecordLine(kVersion1, "other", nullptr)->id, record->id);
    std::string changed = kVersion1;
    // Changing the first character of the location from 1 to 2 is enough to change the id.
    changed[changed.find("1-1.2")] = '2';
    EXPECT_NE(parseRecordLine(changed, "line-7", nullptr)->id, record->id);
}

// The version 2 line is the version 1 line with schema, id and station put in front and simulated
// added at the end. The line's own station wins over the argument, and its id is taken as written.
TEST(RecordLine, ReadsVersionTwoAndRefusesWhatIsNoRecord) {
    std::string v2 = kVersion1;
    v2.replace(0, 1, R"({"schema":2,"id":"0123456789abcdef0123456789abcdef","station":"st 1",)");
    v2.replace(v2.size() - 1, 1, R"(,"simulated":true})");
    const auto record = parseRecordLine(v2, "ignored", nullptr);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(record->station, "st 1");
    EXPECT_TRUE(record->simulated);

    // Copies the version 2 line with the first occurrence of one substring replaced, so each
    // refused line differs from an accepted one in a single field.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string line = v2;
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    // Refused: empty text, an array, an object without record fields, a truncated line, schema 3
    // or schema as a string, an uppercase or short id, version 2 without station, an unknown
    // result, a time with a space instead of T and no zone, a day the month lacks, a numeric
    // simulated, and a numeric serial number.
    const std::string refused[] = {
        "",
        "[]",
        R"({"earlier":true})",
        v2.substr(0, v2.size() - 1),
        with("\"schema\":2", "\"schema\":3"),
        with("\"schema\":2", "\"schema\":\"2\""),
        with("0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF"),
        with("0123456789abcdef0123456789abcdef", "0123"),
        with("\"station\":\"st 1\",", ""),
        with("\"result\":\"failed\"", "\"result\":\"maybe\""),
        with("2026-12-14T09:59:59.999Z", "2026-12-14 09:59:59"),
        with("2026-12-14T09:59:59.999Z", "2026-02-30T09:59:59.999Z"),
        with("\"simulated\":true", "\"simulated\":1"),
        with("\"serialNumber\":\"SN\\u001b[2J\"", "\"serialNumber\":7"),
    };
    for (const std::string& line : refused) {
        std::string error;
        EXPECT_FALSE(parseRecordLine(line, "s", &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

// parseUtc returns epoch milliseconds after applying the offset, so 01:00 at +01:00 and 23:00 at
// -01:00 both land on zero. A fraction of one to three digits is read as milliseconds (.5 is 500).
// Four digits, an empty fraction, no zone, hour 24, month 13 or a date alone give nullopt.
TEST(RecordLine, ReadsUtcTimesToTheMillisecond) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00.5Z", 500},
        {"1970-01-01T01:00:00.000+01:00", 0},
        {"1969-12-31T23:00:00-01:00", 0},
        {"2026-12-14T10:00:00.000Z", 1797242400000},
        {"2026-12-14T09:59:59.999Z", 1797242399999},
        {"2026-12-14T10:00:00", std::nullopt},
        {"2026-12-14T10:00:00.0000Z", std::nullopt},
        {"2026-12-14T24:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-14T10:00:00.Z", std::nullopt},
        {"2026-12-14", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseUtc(c.text), c.ms) << c.text;
    }
    // hourOf truncates, so the last millisecond before an hour stays in the earlier hour and the
    // next millisecond starts the new one.
    EXPECT_EQ(formatUtc(1797242399999), "2026-12-14T09:59:59.999Z");
    EXPECT_EQ(hourOf(1797242399999), "2026-12-14T09");
    EXPECT_EQ(hourOf(1797242400000), "2026-12-14T10");
}

// newRecordId gives 32 lowercase hex characters, and two calls must differ. legacyRecordId gives
// the first 32 hex digits of the SHA-256 of its input.
TEST(RecordId, IsRandomHexOfOneLength) {
    const std::string a = newRecordId();
    const std::string b = newRecordId();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
    EXPECT_EQ(legacyRecordId("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

}  // namespace
}  // namespace tarvik::records
