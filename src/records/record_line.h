#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::records {

// One upgrade record as the store keeps it: the fields it is asked by, and the line itself.
struct Record {
    std::string id;       // 32 hex digits
    std::string station;
    std::int64_t startMs = 0;  // milliseconds since 1970 (UTC)
    std::int64_t endMs = 0;
    std::string hour;  // of `end`, in UTC: "YYYY-MM-DDTHH"
    std::string package;
    std::string location;
    std::string serialNumber;
    std::string result;  // "passed", "failed" or "stopped"
    std::string reason;
    bool simulated = false;
    std::string line;  // the JSON line byte for byte, without its newline
};

// Reads one line of an upgrade log (without its newline). A record of version 1 has no id and no
// station: it gets `station` and an id made from its bytes, so that reading it again gives the
// same id. Empty when the line is no record; `error` then says why.
std::optional<Record> parseRecordLine(std::string_view line, std::string_view station, std::string* error);

// "2026-12-14T09:59:59.999Z" (the seconds' fraction, up to milliseconds, may be left out; the
// offset may be given as +HH:MM instead of Z) as milliseconds since 1970; empty when it is none.
std::optional<std::int64_t> parseUtc(std::string_view text);

// `ms` as "YYYY-MM-DDTHH:MM:SS.mmmZ", and its hour as "YYYY-MM-DDTHH".
std::string formatUtc(std::int64_t ms);
std::string hourOf(std::int64_t ms);

}  // namespace tarvik::records
