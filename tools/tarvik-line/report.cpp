/*
 * Builds the line's HTML report from the record store. renderReport first gathers per-hour,
 * per-location and per-station figures through groupFigures. It then runs four SQL queries of its
 * own: failure reasons, retried boards, first-pass yield, and attempts without a serial number.
 * Every query uses the period's clause and parameters, and the first failing query ends the render
 * with false, leaving its message in error. The helpers in the unnamed namespace turn the figures
 * into table rows and two inline SVG charts, and record text such as keys, reasons and serial
 * numbers goes through htmlText before it reaches the page.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "figures.h"
#include "line_text.h"
#include "records/record_line.h"

namespace tarvik::line {
namespace {

// The page's only styling, placed in an inline style element, which the page's
// Content-Security-Policy permits through style-src 'unsafe-inline'.
constexpr std::string_view kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#1d2125;background:#fff}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px}"
    ".period{color:#5c6670;margin-bottom:16px}"
    ".tiles{display:flex;gap:12px;flex-wrap:wrap}"
    ".tile{border:1px solid #d8dde2;border-radius:6px;padding:10px 14px;min-width:110px}"
    ".tile b{display:block;font-size:22px}"
    "table{border-collapse:collapse;margin:6px 0 14px}"
    "th,td{border-bottom:1px solid #e3e7eb;padding:4px 10px;text-align:right}"
    "th:first-child,td:first-child{text-align:left}"
    "th{background:#f3f5f7}.none{color:#5c6670}"
    "svg text{font:11px system-ui,sans-serif;fill:#39424a}";

std::string number(std::int64_t n) { return std::to_string(n); }

// Formats a fraction as a percentage with one decimal, so 0.9234 gives "92.3%"; a missing yield is
// shown as an en dash entity.
std::string percent(std::optional<double> y) {
    if (!y) {
        return "&ndash;";
    }
    // snprintf never writes past these 16 bytes; a longer text would be truncated rather than
    // overflow.
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", *y * 100.0);
    return text;
}

// The label cell is inserted as given, so callers escape record text before passing it in, while
// the numbers and yield are built here.
std::string figuresRow(const std::string& label, const GroupFigures& g) {
    return "<tr><td>" + label + "</td><td>" + number(g.passed) + "</td><td>" + number(g.failed) + "</td><td>" +
           number(g.stopped) + "</td><td>" + percent(g.yield()) + "</td></tr>\n";
}

constexpr std::string_view kFiguresHead =
    "<tr><th>%s</th><th>passed</th><th>failed</th><th>stopped</th><th>yield</th></tr>\n";

// Puts the first column's heading into the header row by replacing its single %s; this is plain
// text substitution, not a printf format.
std::string figuresHead(std::string_view first) {
    std::string head(kFiguresHead);
    head.replace(head.find("%s"), 2, first);
    return head;
}

// Yield per hour as bars, each hour's label below it and its yield above.
std::string hourChart(const std::vector<GroupFigures>& hours) {
    // Layout in pixels: each bar is 26 wide with 6 between bars, and the plot is 160 high under an
    // 18 pixel top margin for the labels above the bars.
    const int bar = 26;
    const int gap = 6;
    const int height = 160;
    const int top = 18;
    // Width grows by 32 per hour plus 40, never below 320: three hours still give 320, while
    // twenty give 680.
    const int width = std::max<int>(320, static_cast<int>(hours.size()) * (bar + gap) + 40);
    // The extra 46 below the plot holds the two label rows, drawn 14 and 30 pixels under the
    // baseline.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"yield per hour\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height + top + 46) + "\">\n";
    // Gridlines follow y = 18 + 160 - 160 × level / 100, which gives 178, 98 and 18, so 100
    // percent meets the top margin.
    for (const int level : {0, 50, 100}) {
        const int y = top + height - height * level / 100;
        svg += "<line x1=\"30\" x2=\"" + std::to_string(width) + "\" y1=\"" + std::to_string(y) + "\" y2=\"" +
               std::to_string(y) + "\" stroke=\"#e3e7eb\"/><text x=\"0\" y=\"" + std::to_string(y + 4) + "\">" +
               std::to_string(level) + "%</text>\n";
    }
    // Bars start at x 36, to the right of the percentage labels drawn at x 0.
    int x = 36;
    for (const GroupFigures& h : hours) {
        const auto y = h.yield();
        // A yield of 0.9 gives round(0.9 × 160) = 144 pixels; with no yield the bar is empty.
        const int barHeight = y ? static_cast<int>(*y * height + 0.5) : 0;
        // A missing yield gets a neutral fill; otherwise 0.95 and above, 0.8 up to 0.95, and below
        // 0.8 each get their own colour.
        const char* colour = !y ? "#c9ced3" : *y >= 0.95 ? "#2e8b57" : *y >= 0.8 ? "#d49a1b" : "#c0392b";
        // The rect is at least 1 pixel high, so a zero or missing yield still marks its hour, and
        // its title gives the yield over passed plus failed attempts.
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(top + height - barHeight) +
               "\" width=\"" + std::to_string(bar) + "\" height=\"" + std::to_string(std::max(barHeight, 1)) +
               "\" fill=\"" + colour + "\"><title>" + htmlText(h.key) + ": " + percent(y) + " of " +
               number(h.passed + h.failed) + "</title></rect>\n";
        // Above the bar goes the yield in whole percent, so 0.926 is shown as 93, or an en dash
        // when there is no yield.
        svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(top + height - barHeight - 4) + "\">" +
               (y ? std::to_string(static_cast<int>(*y * 100.0 + 0.5)) : std::string("&ndash;")) + "</text>\n";
        // The hour of the day below the bar, the date under each day's first hour.
        svg += "<text x=\"" + std::to_string(x + 4) + "\" y=\"" + std::to_string(top + height + 14) + "\">" +
               htmlText(h.key.substr(h.key.size() >= 2 ? h.key.size() - 2 : 0)) + "</text>\n";
        // The date is taken as the key's first ten characters. &h - 1 is only evaluated after the
        // front check fails, and it points at the previous element because a vector is contiguous.
        if (&h == &hours.front() || h.key.substr(0, 10) != (&h - 1)->key.substr(0, 10)) {
            svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(top + height + 30) + "\">" +
                   htmlText(h.key.substr(0, 10)) + "</text>\n";
        }
        // Moves 32 pixels right for the next bar, the same step used to compute the width.
        x += bar + gap;
    }
    return svg + "</svg>\n";
}

// Failure reasons as horizontal bars, largest first.
std::string reasonChart(const std::vector<std::pair<std::string, std::int64_t>>& reasons) {
    // An empty list means the failure query found no failed attempt in the period.
    if (reasons.empty()) {
        return "<p class=\"none\">No upgrade failed.</p>\n";
    }
    // The query orders reasons by count descending, so the first count is the largest and every
    // bar is scaled against it; a grouped row holds at least one record, so this count is never
    // zero.
    const std::int64_t most = reasons.front().second;
    const int row = 22;
    // The height fits one 22 pixel row per reason plus 4, so three reasons give 70.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"failure reasons\" "
                      "width=\"760\" height=\"" + std::to_string(static_cast<int>(reasons.size()) * row + 4) + "\">\n";
    int y = 2;
    for (const auto& [reason, count] : reasons) {
        // Bars reach at most 300 pixels: a reason counted 5 times against a largest of 20 gets
        // round(300 × 5 / 20) = 75, and its label starts 6 pixels after the bar.
        const int length = static_cast<int>(300.0 * static_cast<double>(count) / static_cast<double>(most) + 0.5);
        svg += "<rect x=\"0\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(std::max(length, 1)) +
               "\" height=\"16\" fill=\"#c0392b\"/><text x=\"" + std::to_string(length + 6) + "\" y=\"" +
               std::to_string(y + 12) + "\">" + number(count) + "  " +
               htmlText(reason.empty() ? "(no reason given)" : reason) + "</text>\n";
        y += row;
    }
    return svg + "</svg>\n";
}

}  // namespace

// Each groupFigures call fills error and returns an empty result on failure, so the first failing
// query stops the render and keeps its message.
bool renderReport(records::Store& store, const Period& period, std::string& html, std::string& error) {
    const auto hours = groupFigures(store, Grouping::Hour, period, error);
    if (!hours) return false;
    const auto locations = groupFigures(store, Grouping::Location, period, error);
    if (!locations) return false;
    const auto stations = groupFigures(store, Grouping::Station, period, error);
    if (!stations) return false;

    // Failed attempts per reason, largest first with ties in reason order; a missing reason
    // becomes the empty string and is later drawn as "(no reason given)".
    std::vector<std::pair<std::string, std::int64_t>> reasons;
    if (!store.select("SELECT reason, COUNT(*) FROM tarvik_records" + periodClause() +
                          " AND result = 'failed' GROUP BY reason ORDER BY COUNT(*) DESC, reason",
                      periodParams(period),
                      [&](const records::SqlRow& row) {
                          reasons.emplace_back(row[0].value_or(""), std::stoll(row[1].value_or("0")));
                      },
                      error)) {
        return false;
    }

    // A board is known by its serial number; attempts on devices without one are not boards.
    struct Board {
        std::string serial;
        std::int64_t attempts = 0;
        std::int64_t passed = 0;
        std::string stations;
        std::string last;
    };
    // Serial numbers with more than one passed-or-failed attempt in the period, most attempts
    // first; stopped attempts and empty serial numbers are left out of both the count and the
    // HAVING test.
    std::vector<Board> retried;
    if (!store.select("SELECT serial_number, COUNT(*), SUM(CASE WHEN result = 'passed' THEN 1 ELSE 0 END),"
                      " COUNT(DISTINCT station), MAX(end_ms) FROM tarvik_records" + periodClause() +
                          " AND serial_number <> '' AND result <> 'stopped' GROUP BY serial_number"
                          " HAVING COUNT(*) > 1 ORDER BY COUNT(*) DESC, serial_number",
                      periodParams(period),
                      [&](const records::SqlRow& row) {
                          // The values follow the SELECT order: attempts, passes, the number of
                          // distinct stations kept as text, and the latest end time formatted by
                          // formatUtc.
                          retried.push_back({row[0].value_or(""), std::stoll(row[1].value_or("0")),
                                             std::stoll(row[2].value_or("0")), row[3].value_or(""),
                                             records::formatUtc(std::stoll(row[4].value_or("0")))});
                      },
                      error)) {
        return false;
    }
    // First-pass yield: the boards whose first passed-or-failed attempt passed.
    std::int64_t boards = 0;
    std::int64_t firstPassed = 0;
    // The inner query finds each serial number's earliest start among its non-stopped attempts in
    // the period, and joining on serial and that start picks out the first attempt itself. The
    // outer WHERE applies the same bounds through $1 to $3. A board that failed and then passed
    // counts in boards but not in firstPassed.
    if (!store.select("SELECT COUNT(DISTINCT r.serial_number),"
                      " COUNT(DISTINCT CASE WHEN r.result = 'passed' THEN r.serial_number END)"
                      " FROM tarvik_records r JOIN (SELECT serial_number, MIN(start_ms) AS first_ms FROM tarvik_records" +
                          periodClause() +
                          " AND serial_number <> '' AND result <> 'stopped' GROUP BY serial_number) f"
                          " ON r.serial_number = f.serial_number AND r.start_ms = f.first_ms"
                          " WHERE r.result <> 'stopped' AND r.end_ms >= $1 AND r.end_ms < $2 AND r.simulated <= $3",
                      periodParams(period),
                      [&](const records::SqlRow& row) {
                          boards = std::stoll(row[0].value_or("0"));
                          firstPassed = std::stoll(row[1].value_or("0"));
                      },
                      error)) {
        return false;
    }
    // Counts every attempt with an empty serial number, stopped ones included; a SUM with no value
    // becomes 0 through value_or.
    std::int64_t unnamed = 0;
    std::int64_t unnamedPassed = 0;
    if (!store.select("SELECT COUNT(*), SUM(CASE WHEN result = 'passed' THEN 1 ELSE 0 END) FROM tarvik_records" +
                          periodClause() + " AND serial_number = ''",
                      periodParams(period),
                      [&](const records::SqlRow& row) {
                          unnamed = std::stoll(row[0].value_or("0"));
                          unnamedPassed = std::stoll(row[1].value_or("0"));
                      },
                      error)) {
        return false;
    }

    // Totals are the sums of the station groups, so the tiles agree with the "all" rows of the
    // station tables.
    GroupFigures total;
    for (const GroupFigures& s : *stations) {
        total.passed += s.passed;
        total.failed += s.failed;
        total.stopped += s.stopped;
    }
    // The open defaults INT64_MIN and INT64_MAX are described in words instead of being formatted
    // as times.
    const std::string since = period.sinceMs == INT64_MIN ? "the first record" : records::formatUtc(period.sinceMs);
    const std::string until = period.untilMs == INT64_MAX ? "the last" : records::formatUtc(period.untilMs);

    // The policy allows no fetch and no script, only the inline style and data: images, so the
    // page renders from this string alone.
    html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
           "img-src data:\">\n<title>Upgrade line report</title>\n<style>";
    html += kStyle;
    html += "</style></head><body>\n<h1>Upgrade line report</h1>\n<div class=\"period\">Records that ended from " +
            since + " until " + until + " (UTC)" + (period.simulated ? ", simulated ones included" : "") +
            ".</div>\n<div class=\"tiles\">";
    // Tile values are numbers or percentages built here, so they are not escaped.
    const auto tile = [&](const std::string& label, const std::string& value) {
        html += "<div class=\"tile\">" + label + "<b>" + value + "</b></div>";
    };
    tile("attempts", number(total.passed + total.failed + total.stopped));
    tile("passed", number(total.passed));
    tile("failed", number(total.failed));
    tile("stopped", number(total.stopped));
    tile("yield", percent(total.yield()));
    // First-pass yield is firstPassed / boards, so 45 of 50 boards gives 90.0%; with no boards it
    // shows an en dash instead of dividing by zero.
    tile("first-pass yield",
         boards == 0 ? percent(std::nullopt) : percent(static_cast<double>(firstPassed) / static_cast<double>(boards)));
    html += "</div>\n<h2>Yield per hour (UTC)</h2>\n";
    // With no hour holding records, a sentence replaces the chart.
    html += hours->empty() ? "<p class=\"none\">No records in this period.</p>\n" : hourChart(*hours);

    html += "<h2>Stations</h2>\n";
    if (stations->empty()) {
        html += "<p class=\"none\">No records in this period.</p>\n";
    }
    // For each station, every location is scanned for a matching station key, so each table lists
    // its locations in groupFigures' order and closes with the station's own figures.
    for (const GroupFigures& s : *stations) {
        html += "<h3>" + htmlText(s.key) + "</h3>\n<table>\n" + figuresHead("location");
        for (const GroupFigures& l : *locations) {
            if (l.station == s.key) {
                // An empty location is shown as "(none)".
                html += figuresRow(htmlText(l.location.empty() ? "(none)" : l.location), l);
            }
        }
        // The "all" label is literal markup, so it is not passed through htmlText.
        html += figuresRow("<b>all</b>", s) + "</table>\n";
    }

    html += "<h2>Failure reasons</h2>\n" + reasonChart(reasons);

    // This repeats the first-pass yield from the tiles, together with the counts behind it and the
    // attempts left out for having no serial number.
    html += "<h2>Boards</h2>\n<p>" + number(boards) + " boards by serial number, " + number(firstPassed) +
            " passed at their first attempt (first-pass yield " +
            (boards == 0 ? percent(std::nullopt)
                         : percent(static_cast<double>(firstPassed) / static_cast<double>(boards))) +
            "). " + number(unnamed) + " attempts on devices without a serial number (" + number(unnamedPassed) +
            " passed) are counted as attempts, not boards.</p>\n";
    html += "<h3>Boards that needed more than one attempt</h3>\n";
    // With no serial number tried more than once in the period, "None." replaces the table.
    if (retried.empty()) {
        html += "<p class=\"none\">None.</p>\n";
    } else {
        html += "<table>\n<tr><th>serial number</th><th>attempts</th><th>passed</th><th>stations</th>"
                "<th>last attempt ended</th></tr>\n";
        // Only the serial number is record text here; the station count and the time come from the
        // query and from formatUtc.
        for (const Board& b : retried) {
            html += "<tr><td>" + htmlText(b.serial) + "</td><td>" + number(b.attempts) + "</td><td>" +
                    number(b.passed) + "</td><td>" + b.stations + "</td><td>" + b.last + "</td></tr>\n";
        }
        html += "</table>\n";
    }
    html += "</body></html>\n";
    // Every false return comes before html is first assigned, so on failure the caller's string is
    // untouched.
    return true;
}

}  // namespace tarvik::line
