/*
 * Turns one JSON log line into a Record, and converts UTC times between text and milliseconds
 * since 1970. parseRecordLine parses the JSON and takes the id and station from the line when it
 * has a schema, or derives them when it has none. It then reads the required string members, turns
 * start and end into milliseconds with parseUtc, derives the hour from the end, and checks the
 * result and the optional simulated flag. The helpers stop at the first problem and report it
 * through the optional error pointer.
 */
#include "records/record_line.h"

#include <chrono>
#include <cstdio>

#include "records/json_reader.h"
#include "records/record_id.h"

namespace tarvik::records {
namespace {

// Stores the message only when the caller asked for one, and always returns false, so a check can
// end with `return fail(...)`.
bool fail(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

// Reads exactly `count` decimal digits starting at `at`, with no sign allowed; empty when the text
// is too short or any character is not a digit. For example, number("2026-12-14", 5, 2) gives 12.
std::optional<int> number(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Accepts only exactly 32 characters of lower-case hex; an upper-case 'A' is refused.
bool isHexId(std::string_view text) {
    if (text.size() != 32) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A string member; false when it is missing or not a string.
bool stringMember(const JsonValue& object, std::string_view name, std::string& out, std::string* error) {
    const JsonValue* value = object.member(name);
    if (value == nullptr || value->kind != JsonValue::Kind::String) {
        return fail(error, "\"" + std::string(name) + "\" is missing or not a string");
    }
    out = value->text;
    return true;
}

}  // namespace

std::optional<std::int64_t> parseUtc(std::string_view text) {
    using namespace std::chrono;
    const auto y = number(text, 0, 4);
    const auto mo = number(text, 5, 2);
    const auto d = number(text, 8, 2);
    const auto h = number(text, 11, 2);
    const auto mi = number(text, 14, 2);
    const auto s = number(text, 17, 2);
    // The separator checks come after the number reads: once all six numbers were read, the text
    // has at least 19 characters, so text[4] through text[16] are in range. A seconds value of 60
    // is refused.
    if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || *h > 23 || *mi > 59 || *s > 59) {
        return std::nullopt;
    }
    // ok() catches a day the month lacks, such as 2025-02-29, and a month of 0 or 13, which
    // number() alone lets through.
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t ms = 0;
    // The digits are weighted 100, 10 and 1 ms: ".5" gives 500, ".05" gives 50 and ".123" gives
    // 123. A fourth digit is refused rather than rounded, and a dot with no digit is refused.
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        int scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (at - first >= 3) {
                return std::nullopt;
            }
            ms += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    std::int64_t offsetMinutes = 0;
    const std::string_view zone = text.substr(at);
    // Only "Z" or a "+HH:MM"/"-HH:MM" offset may follow. A missing zone or any trailing text makes
    // the whole time invalid.
    if (zone == "Z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto oh = number(zone, 1, 2);
        const auto om = number(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        offsetMinutes = (*oh * 60 + *om) * (zone[0] == '+' ? 1 : -1);
    } else {
        return std::nullopt;
    }
    const auto dayMs = duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count();
    // Subtracting the offset gives UTC. "2026-12-14T09:00:00+01:00" has offsetMinutes 60, so
    // 9*60+0-60 = 480 minutes, which is 08:00 UTC. A negative sum, such as 00:30+01:00, is added
    // to dayMs and so lands on the previous day.
    return dayMs + ((*h * 60 + *mi - offsetMinutes) * 60 + *s) * 1000 + ms;
}

// floor<days> rather than a cast keeps times before 1970 on the right day: -1 ms becomes
// 1969-12-31T23:59:59.999Z, not a negative clock time.
std::string formatUtc(std::int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds{ms}};
    const auto dayPoint = floor<days>(time);
    const year_month_day date(dayPoint);
    const hh_mm_ss clock(time - dayPoint);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

// The first 13 characters of formatUtc: 2026-12-14T09:59:59.999Z gives "2026-12-14T09".
std::string hourOf(std::int64_t ms) { return formatUtc(ms).substr(0, 13); }

std::optional<Record> parseRecordLine(std::string_view line, std::string_view station, std::string* error) {
    std::string problem;
    const auto json = parseJson(line, &problem);
    if (!json) {
        fail(error, "not JSON: " + problem);
        return std::nullopt;
    }
    if (json->kind != JsonValue::Kind::Object) {
        fail(error, "not a JSON object");
        return std::nullopt;
    }
    Record record;
    // The line is kept byte for byte for every record, including a legacy one whose id is derived
    // from those bytes.
    record.line.assign(line);
    const JsonValue* schema = json->member("schema");
    // With no "schema" member the line is the older kind: the station is the caller's, and the id
    // comes from the bytes. With a schema, it must be a number whose text is "2".
    if (schema == nullptr) {
        record.id = legacyRecordId(line);
        record.station.assign(station);
    } else {
        if (schema->kind != JsonValue::Kind::Number || schema->text != "2") {
            fail(error, "a record of an unknown version");
            return std::nullopt;
        }
        if (!stringMember(*json, "id", record.id, error) || !stringMember(*json, "station", record.station, error)) {
            return std::nullopt;
        }
        if (!isHexId(record.id)) {
            fail(error, "\"id\" is not 32 hex digits");
            return std::nullopt;
        }
    }
    std::string start;
    std::string end;
    // Every one of these members is required, so even an empty reason must be present as a string.
    // The first missing one is the error reported.
    if (!stringMember(*json, "start", start, error) || !stringMember(*json, "end", end, error) ||
        !stringMember(*json, "package", record.package, error) ||
        !stringMember(*json, "location", record.location, error) ||
        !stringMember(*json, "serialNumber", record.serialNumber, error) ||
        !stringMember(*json, "result", record.result, error) || !stringMember(*json, "reason", record.reason, error)) {
        return std::nullopt;
    }
    const auto startMs = parseUtc(start);
    const auto endMs = parseUtc(end);
    if (!startMs || !endMs) {
        fail(error, "\"start\" or \"end\" is no UTC time");
        return std::nullopt;
    }
    record.startMs = *startMs;
    record.endMs = *endMs;
    // The hour is taken from end, not start.
    record.hour = hourOf(*endMs);
    if (record.result != "passed" && record.result != "failed" && record.result != "stopped") {
        fail(error, "\"result\" is not passed, failed or stopped");
        return std::nullopt;
    }
    // "simulated" is optional: when absent, the default false stays; when present, it must be a
    // JSON boolean.
    if (const JsonValue* simulated = json->member("simulated")) {
        if (simulated->kind != JsonValue::Kind::Bool) {
            fail(error, "\"simulated\" is not true or false");
            return std::nullopt;
        }
        record.simulated = simulated->boolean;
    }
    return record;
}

}  // namespace tarvik::records
