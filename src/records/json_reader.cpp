/*
 * Parses a whole JSON text into a JsonValue tree with a recursive-descent Parser that moves one
 * byte offset through a string_view. document drives it: it skips white space, reads one value,
 * then requires that only white space follows. Each parse function reports failure through fail,
 * which keeps only the first problem, so the error names the earliest fault and the offset where
 * reading stopped. Nesting depth is counted at each object or array and checked against
 * kMaxJsonDepth before recursing. Strings are checked byte by byte as UTF-8, and their escapes are
 * decoded into UTF-8.
 */
#include "records/json_reader.h"

#include <cstdint>

#include "base/text.h"

namespace tarvik::records {
namespace {

class Parser {
public:
    // Holds only a view, so the caller's text must outlive the parser; parseJson's temporary
    // parser meets this.
    explicit Parser(std::string_view textIn) : text(textIn) {}

    // The value is filled in place even when parsing stops part way, so it is returned only after
    // the check that `at` reached the end; for "true x" the error is "text after the value at byte
    // 5".
    std::optional<JsonValue> document(std::string* error) {
        JsonValue value;
        skipSpace();
        if (parseValue(value, 0)) {
            skipSpace();
            if (at == text.size()) {
                return value;
            }
            fail("text after the value");
        }
        if (error != nullptr) {
            *error = problem + " at byte " + std::to_string(at);
        }
        return std::nullopt;
    }

private:
    // Returning false lets callers write `return fail(...)`. Only the first message is kept,
    // because after a failure every caller up the chain also fails, and their messages would be
    // less precise.
    bool fail(const char* what) {
        if (problem.empty()) {
            problem = what;
        }
        return false;
    }

    bool more() const { return at < text.size(); }
    char peek() const { return text[at]; }

    void skipSpace() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at;
        }
    }

    // `at` never passes the text's end, so substr stays in range; near the end it returns fewer
    // bytes, which then differ from the word, so a text ending in "tru" fails here.
    bool literal(std::string_view word) {
        if (text.substr(at, word.size()) != word) {
            return fail("an unknown word");
        }
        at += word.size();
        return true;
    }

    // `depth` counts the containers already open around this value and is checked before one is
    // entered, so at most kMaxJsonDepth nested objects or arrays are accepted.
    bool parseValue(JsonValue& out, std::size_t depth) {
        if (!more()) {
            return fail("a value is missing");
        }
        switch (peek()) {
        case '{':
            return depth < kMaxJsonDepth ? parseObject(out, depth + 1) : fail("nested too deeply");
        case '[':
            return depth < kMaxJsonDepth ? parseArray(out, depth + 1) : fail("nested too deeply");
        case '"':
            out.kind = JsonValue::Kind::String;
            return parseString(out.text);
        case 't':
            out.kind = JsonValue::Kind::Bool;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.kind = JsonValue::Kind::Bool;
            // boolean keeps its default false, so only the kind needs setting.
            return literal("false");
        case 'n':
            out.kind = JsonValue::Kind::Null;
            return literal("null");
        // Any other character is tried as a number, so a stray 'x' fails there as "not a value".
        default:
            out.kind = JsonValue::Kind::Number;
            return parseNumber(out.text);
        }
    }

    // Called with `at` on the '{', and returns with `at` just past the matching '}'.
    bool parseObject(JsonValue& out, std::size_t depth) {
        out.kind = JsonValue::Kind::Object;
        ++at;
        skipSpace();
        if (more() && peek() == '}') {
            ++at;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!more() || peek() != '"') {
                return fail("a member name is missing");
            }
            std::string name;
            if (!parseString(name)) {
                return false;
            }
            if (out.member(name) != nullptr) {
                // Readers disagree on which of two values wins; a record must mean one thing.
                return fail("a member name is repeated");
            }
            skipSpace();
            if (!more() || peek() != ':') {
                return fail("':' is missing");
            }
            ++at;
            skipSpace();
            JsonValue value;
            // The member's value is parsed at this object's depth, so a container nested inside it
            // adds one more level.
            if (!parseValue(value, depth)) {
                return false;
            }
            // Appending only after the duplicate check keeps the members in text order, with each
            // name once.
            out.members.emplace_back(std::move(name), std::move(value));
            skipSpace();
            if (!more()) {
                return fail("the object is not closed");
            }
            if (peek() == '}') {
                ++at;
                return true;
            }
            if (peek() != ',') {
                return fail("',' or '}' is missing");
            }
            ++at;
        }
    }

    // Same shape as parseObject without names. An empty "[]" is taken at once, and a trailing
    // comma as in "[1,]" fails because the value after it reads ']' as a number.
    bool parseArray(JsonValue& out, std::size_t depth) {
        out.kind = JsonValue::Kind::Array;
        ++at;
        skipSpace();
        if (more() && peek() == ']') {
            ++at;
            return true;
        }
        for (;;) {
            skipSpace();
            JsonValue value;
            if (!parseValue(value, depth)) {
                return false;
            }
            out.items.push_back(std::move(value));
            skipSpace();
            if (!more()) {
                return fail("the array is not closed");
            }
            if (peek() == ']') {
                ++at;
                return true;
            }
            if (peek() != ',') {
                return fail("',' or ']' is missing");
            }
            ++at;
        }
    }

    // True only when at least one digit was consumed.
    bool digits() {
        const std::size_t first = at;
        while (more() && peek() >= '0' && peek() <= '9') {
            ++at;
        }
        return at > first;
    }

    // Checks the JSON number grammar and keeps its exact text. For "-12.5e+3" the sign, "12", ".5"
    // and "e+3" are consumed and all eight bytes are stored. A leading zero ends the integer part,
    // so "012" reads as "0", and the caller then fails at the '1'.
    bool parseNumber(std::string& out) {
        const std::size_t first = at;
        if (more() && peek() == '-') {
            ++at;
        }
        if (more() && peek() == '0') {
            ++at;
        } else if (!more() || peek() < '1' || peek() > '9' || !digits()) {
            return fail("not a value");
        }
        if (more() && peek() == '.') {
            ++at;
            if (!digits()) {
                return fail("a fraction without digits");
            }
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at;
            if (more() && (peek() == '+' || peek() == '-')) {
                ++at;
            }
            if (!digits()) {
                return fail("an exponent without digits");
            }
        }
        out.assign(text.substr(first, at - first));
        return true;
    }

    // Reads exactly four hex digits and moves past them. `at` never exceeds the text's size, so
    // the subtraction cannot wrap. On a bad digit `at` has already moved, which changes only the
    // offset that is reported.
    std::optional<std::uint32_t> hex4() {
        if (text.size() - at < 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    // One well-formed UTF-8 sequence copied from the text, or false.
    bool utf8Sequence(std::string& out) {
        // Called on a byte of 0x80 or more. The lead byte sets the sequence length and the
        // smallest code point that length may carry.
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        std::size_t length = 0;
        std::uint32_t low = 0;
        std::uint32_t code = 0;
        // Continuation bytes 0x80 to 0xBF used as a lead, and leads 0xF8 and above, fall through
        // to the failure.
        if ((lead & 0xE0) == 0xC0) {
            length = 2, low = 0x80, code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, low = 0x800, code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, low = 0x10000, code = lead & 0x07u;
        } else {
            return fail("invalid UTF-8");
        }
        if (text.size() - at < length) {
            return fail("invalid UTF-8");
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((byte(at + i) & 0xC0) != 0x80) {
                return fail("invalid UTF-8");
            }
            code = (code << 6) | (byte(at + i) & 0x3Fu);
        }
        // Rejects overlong forms, values past U+10FFFF and encoded surrogates. C0 80 decodes to 0,
        // which is below the two-byte minimum 0x80, so it fails. E2 82 AC gives 0x20AC and is
        // copied unchanged.
        if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return fail("invalid UTF-8");
        }
        out.append(text.substr(at, length));
        at += length;
        return true;
    }

    // Called with `at` on the opening quote, which is skipped, and stops just past the closing
    // quote. ASCII bytes are copied, bytes 0x80 and up are checked as UTF-8, and escapes are
    // decoded, so `out` holds valid UTF-8.
    bool parseString(std::string& out) {
        ++at;
        out.clear();
        for (;;) {
            if (!more()) {
                return fail("the string is not closed");
            }
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at;
                return true;
            }
            // Raw bytes below 0x20, tabs and newlines included, must be written as escapes.
            if (c < 0x20) {
                return fail("a control character in a string");
            }
            if (c >= 0x80) {
                if (!utf8Sequence(out)) {
                    return false;
                }
                continue;
            }
            ++at;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (!more()) {
                return fail("the string is not closed");
            }
            const char escape = text[at++];
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto code = hex4();
                if (!code) {
                    return fail("a bad \\u escape");
                }
                if (*code >= 0xDC00 && *code <= 0xDFFF) {
                    return fail("a lone surrogate");
                }
                if (*code >= 0xD800 && *code <= 0xDBFF) {
                    if (text.substr(at, 2) != "\\u") {
                        return fail("a lone surrogate");
                    }
                    at += 2;
                    const auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                        return fail("a lone surrogate");
                    }
                    code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                }
                text::appendUtf8(out, static_cast<char32_t>(*code));
                break;
            }
            default:
                return fail("an unknown escape");
            }
        }
    }

    // The parser's whole state: the input view, the offset of the next unread byte (never past
    // text.size()), and the first failure message.
    std::string_view text;
    std::size_t at = 0;
    std::string problem;
};

}  // namespace

// The defaulted members copy or move every field, nested items and members included.
JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

// Linear search in text order. In objects from parseJson the names are unique, and for a
// non-object made by the parser members is empty, so the result is null.
const JsonValue* JsonValue::member(std::string_view name) const {
    for (const auto& [key, value] : members) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// Each call uses a fresh parser, so no state carries over from one text to the next.
std::optional<JsonValue> parseJson(std::string_view text, std::string* error) {
    return Parser(text).document(error);
}

}  // namespace tarvik::records
