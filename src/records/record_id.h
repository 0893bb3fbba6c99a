#pragma once

#include <string>
#include <string_view>

namespace tarvik::records {

// A record's id: 128 random bits as 32 lower-case hex digits, so that a record sent twice (a
// replay after an outage) is known as the same record.
std::string newRecordId();

// The id of a record written before records had one: the first 32 hex digits of the SHA-256 of
// the line's bytes without its newline, so the same old line always gets the same id.
std::string legacyRecordId(std::string_view line);

// The name of this computer, the default name of a station; "unknown" when the system has none.
std::string hostName();

}  // namespace tarvik::records
