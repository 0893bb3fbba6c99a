#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::records {

// One JSON value as RFC 8259 has it. Numbers keep their text: a record's fields are read as the
// writer wrote them, never rounded through a double.
struct JsonValue {
    // Out of line: the members hold JsonValues, so the class must be complete where these are made.
    JsonValue();
    ~JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;

    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value (UTF-8) or a number's literal
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in their order, each name once

    // The member called `name`; null when there is none or this is no object.
    const JsonValue* member(std::string_view name) const;
};

// Deeper nesting than this is refused: a record is flat, and a line of brackets must not use up
// the stack.
inline constexpr std::size_t kMaxJsonDepth = 32;

// Parses `text` as exactly one JSON value with nothing but white space around it. Strict: no
// comments, trailing commas, leading zeros, bare control characters, invalid UTF-8, lone
// surrogates or repeated member names. Empty on any of these; `error` then says where and what.
std::optional<JsonValue> parseJson(std::string_view text, std::string* error = nullptr);

}  // namespace tarvik::records
