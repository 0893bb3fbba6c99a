#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/store.h"
#include "report.h"

namespace tarvik::line {

enum class Grouping { Hour, Station, Reason, Package, Location };

// One group's figures; yield is passed / (passed + failed), none when both are 0.
struct GroupFigures {
    std::string key;
    std::string station;  // --by location: the two parts of the key
    std::string location;
    std::int64_t passed = 0;
    std::int64_t failed = 0;
    std::int64_t stopped = 0;
    std::optional<double> yield() const;
};

std::optional<Grouping> groupingNamed(std::string_view name);

// The figures per group in the period, ordered by key. Empty on a database error.
std::optional<std::vector<GroupFigures>> groupFigures(records::Store& store, Grouping by, const Period& period,
                                                      std::string& error);

// The parameters and the WHERE clause every figure of a period shares ($1 to $3).
std::string periodClause();
std::vector<records::SqlParam> periodParams(const Period& period);

}  // namespace tarvik::line
