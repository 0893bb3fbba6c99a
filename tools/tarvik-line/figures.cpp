/*
 * Counts passed, failed and stopped records per group over a period with SQL that the store runs.
 * groupFigures picks the grouping columns and builds one GROUP BY query around the shared clause
 * from periodClause and periodParams. It turns each result row into a GroupFigures; the yield is
 * computed from those counts only when read.
 */
#include "figures.h"

namespace tarvik::line {

std::optional<double> GroupFigures::yield() const {
    // Stopped runs do not count: 8 passed, 2 failed and 5 stopped give 8 / 10 = 0.8.
    if (passed + failed == 0) {
        return std::nullopt;
    }
    return static_cast<double>(passed) / static_cast<double>(passed + failed);
}

std::optional<Grouping> groupingNamed(std::string_view name) {
    if (name == "hour") return Grouping::Hour;
    if (name == "station") return Grouping::Station;
    if (name == "reason") return Grouping::Reason;
    if (name == "package") return Grouping::Package;
    if (name == "location") return Grouping::Location;
    return std::nullopt;
}

// The end time selects the period. With $3 set to 0, only records whose simulated is 0 match; with
// 1, records of 0 and of 1 match.
std::string periodClause() { return " WHERE end_ms >= $1 AND end_ms < $2 AND simulated <= $3"; }

std::vector<records::SqlParam> periodParams(const Period& period) {
    return {period.sinceMs, period.untilMs, std::int64_t{period.simulated ? 1 : 0}};
}

std::optional<std::vector<GroupFigures>> groupFigures(records::Store& store, Grouping by, const Period& period,
                                                      std::string& error) {
    std::string columns;
    switch (by) {
    case Grouping::Hour: columns = "hour"; break;
    case Grouping::Station: columns = "station"; break;
    case Grouping::Reason: columns = "reason"; break;
    case Grouping::Package: columns = "package"; break;
    case Grouping::Location: columns = "station, location"; break;
    }
    // The column names come only from the switch above, so they are joined into the text, while
    // the period travels as parameters.
    const std::string sql = "SELECT " + columns +
                            ", SUM(CASE WHEN result = 'passed' THEN 1 ELSE 0 END),"
                            " SUM(CASE WHEN result = 'failed' THEN 1 ELSE 0 END),"
                            " SUM(CASE WHEN result = 'stopped' THEN 1 ELSE 0 END) FROM tarvik_records" +
                            periodClause() + " GROUP BY " + columns + " ORDER BY " + columns;
    std::vector<GroupFigures> out;
    // The location grouping yields two key columns ahead of the three counts.
    const bool twoKeys = by == Grouping::Location;
    const bool ok = store.select(sql, periodParams(period), [&](const records::SqlRow& row) {
        GroupFigures figures;
        // n is the index of the first count: 1 with one key, 2 with station and location.
        const std::size_t n = twoKeys ? 2 : 1;
        figures.key = row[0].value_or("");
        if (twoKeys) {
            figures.station = figures.key;
            figures.location = row[1].value_or("");
            // A station's name may hold anything, a USB location never a '/'.
            figures.key = figures.station + "/" + figures.location;
        }
        // An absent count reads as 0; std::stoll throws on text that is no number.
        figures.passed = std::stoll(row[n].value_or("0"));
        figures.failed = std::stoll(row[n + 1].value_or("0"));
        figures.stopped = std::stoll(row[n + 2].value_or("0"));
        out.push_back(std::move(figures));
    }, error);
    // The error text is set by the store's select.
    return ok ? std::optional(std::move(out)) : std::nullopt;
}

}  // namespace tarvik::line
