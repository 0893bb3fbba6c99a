// Arbitrary log lines: reading one ends with a record or a reason, a record keeps the line's
// bytes, and what the strict reader takes it takes with white space around it too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/json_reader.h"
#include "records/record_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto record = tarvik::records::parseRecordLine(line, "station", &error);
    if (!record && error.empty()) std::abort();
    if (record && (record->line != line || record->id.size() != 32 || record->hour.size() != 13)) std::abort();
    const bool json = tarvik::records::parseJson(line).has_value();
    if (json != tarvik::records::parseJson(" " + line + "\r\n").has_value()) std::abort();
    if (record && !json) std::abort();
    return 0;
}
