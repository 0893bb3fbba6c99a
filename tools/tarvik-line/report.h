#pragma once

#include <cstdint>
#include <string>

#include "records/store.h"

namespace tarvik::line {

// Records whose end lies in [sinceMs, untilMs); simulated ones only when asked for.
struct Period {
    std::int64_t sinceMs = INT64_MIN;
    std::int64_t untilMs = INT64_MAX;
    bool simulated = false;
};

// The line's report as one self-contained HTML page: inline CSS and SVG, no script, nothing
// fetched. False on a database error.
bool renderReport(records::Store& store, const Period& period, std::string& html, std::string& error);

}  // namespace tarvik::line
