/*
 * Runs the tarvik-line command line. runLineTool picks the command, parseArguments checks its
 * options against that command's lists, and a Tool method opens the record store and does the
 * work. push feeds log files into the store, query prints per-group figures as a table, JSON lines
 * or CSV, find lists one serial number's attempts, and report writes the HTML page. Results go to
 * out and messages to err. Each command returns kExitOk, kExitFailed for a store or file that
 * cannot be used, or kExitUsage for a wrong command line.
 */
#include "line_tool.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "figures.h"
#include "line_text.h"
#include "base/utf8_path.h"
#include "records/log_ingest.h"
#include "records/record_id.h"
#include "records/store.h"
#include "report.h"

namespace tarvik::line {
namespace {

// Printed as is for --help; the exit statuses it lists are the ones that usageError, failure and
// the commands return.
constexpr std::string_view kUsage =
    "usage: tarvik-line COMMAND --db URL [options]\n"
    "\n"
    "  push --db URL [--station NAME] FILE...\n"
    "      add the records of upgrade logs (tarvik-flash --log) that the database lacks; NAME is\n"
    "      the station of records that name none (default: this computer's name)\n"
    "  query --db URL --by hour|station|reason|package|location [--since T] [--until T]\n"
    "        [--json|--csv] [--simulated]\n"
    "      passed, failed, stopped and yield per group of records, by the time each ended\n"
    "  find --db URL SERIAL [--json]\n"
    "      every attempt at the board with this serial number, oldest first\n"
    "  report --db URL [--since T] [--until T] [--simulated] -o FILE.html\n"
    "      the line's report as one HTML page that needs nothing else to open\n"
    "\n"
    "URL: sqlite:PATH, or postgresql://[user@]host[:port]/database (the password from the\n"
    "password file: ~/.pgpass or PGPASSFILE). T: UTC ISO 8601, e.g. 2026-12-14T09:00:00Z;\n"
    "--since is inclusive, --until exclusive. Simulated records count only with --simulated.\n"
    "\n"
    "Exit status: 0 done; 1 the database or a file could not be used; 2 a wrong command line.\n";

struct Arguments {
    // Keyed by the option as written, e.g. "--db"; std::less<> lets value() look up a string_view
    // without building a string.
    std::map<std::string, std::string, std::less<>> values;  // options that take a value
    // A flag may repeat; flag() only asks whether it is present.
    std::vector<std::string> flags;
    std::vector<std::string> positional;
};

struct Command {
    // The options one command accepts: each valued one takes exactly one value, and flags take
    // none.
    std::vector<std::string_view> valued;
    std::vector<std::string_view> flags;
};

bool has(const std::vector<std::string_view>& names, std::string_view name) {
    for (const std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

// Options in any order, as "--name value" or "--name=value"; "--" ends them.
std::optional<Arguments> parseArguments(std::span<const std::string> args, const Command& command,
                                        std::string& error) {
    Arguments out;
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!ended && arg == "--") {
            ended = true;
            continue;
        }
        // A lone "-" and anything after "--" are positional, so a file named "-x" can be given
        // after "--".
        if (ended || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        // With no '=', eq is npos and substr takes the whole argument as the name.
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        // Flags are checked first, so "--json=1" is refused instead of being read as a value.
        if (has(command.flags, name)) {
            if (eq != std::string::npos) {
                error = name + " takes no value";
                return std::nullopt;
            }
            out.flags.push_back(name);
            continue;
        }
        if (!has(command.valued, name)) {
            error = "unknown option " + shown(name);
            return std::nullopt;
        }
        // A valued option given twice is an error rather than the last one winning.
        if (out.values.count(name) != 0) {
            error = name + " is given twice";
            return std::nullopt;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken even when it starts with '-': "--station --db" names the
            // station "--db".
            value = args[++i];
        } else {
            error = name + " needs a value";
            return std::nullopt;
        }
        // An empty value, as in "--db=", is refused like a missing one.
        if (value.empty()) {
            error = name + " needs a value";
            return std::nullopt;
        }
        out.values[name] = value;
    }
    return out;
}

bool flag(const Arguments& args, std::string_view name) {
    for (const std::string& f : args.flags) {
        if (f == name) return true;
    }
    return false;
}

std::optional<std::string> value(const Arguments& args, std::string_view name) {
    const auto found = args.values.find(name);
    return found == args.values.end() ? std::nullopt : std::optional(found->second);
}

class Tool {
public:
    Tool(std::ostream& outIn, std::ostream& errIn) : out(outIn), err(errIn) {}

    // Unlike failure(), prints the message without passing it through shown() and points to
    // --help.
    int usageError(const std::string& message) {
        err << "tarvik-line: " << message << "\n(see tarvik-line --help)\n";
        return kExitUsage;
    }

    int failure(const std::string& message) {
        err << "tarvik-line: " << shown(message) << '\n';
        return kExitFailed;
    }

    std::unique_ptr<records::Store> openDatabase(const Arguments& args, std::string& error) {
        // Called only after runLineTool has checked that --db is present, which the dereference
        // relies on.
        return records::openStore(*value(args, "--db"), {}, error);
    }

    // --since and --until, and --simulated.
    std::optional<Period> period(const Arguments& args, std::string& error) {
        Period p;
        p.simulated = flag(args, "--simulated");
        // One loop serves both bounds: each name is paired with the field its parsed time goes to,
        // and an absent option leaves that field as Period starts it.
        for (const auto& [name, target] : {std::pair{"--since", &p.sinceMs}, {"--until", &p.untilMs}}) {
            if (const auto text = value(args, name)) {
                const auto ms = records::parseUtc(*text);
                if (!ms) {
                    error = std::string(name) + " must be a UTC time such as 2026-12-14T09:00:00Z";
                    return std::nullopt;
                }
                *target = *ms;
            }
        }
        return p;
    }

    int push(const Arguments& args) {
        if (args.positional.empty()) {
            return usageError("push needs the log files to read");
        }
        std::string error;
        auto store = openDatabase(args, error);
        if (!store) {
            return failure(error);
        }
        // value_or takes its argument eagerly, so hostName() is called even when --station is
        // given.
        const std::string station = value(args, "--station").value_or(records::hostName());
        int status = kExitOk;
        // A file that cannot be read is reported and skipped; the other files are still pushed,
        // and the final status is failed.
        for (const std::string& file : args.positional) {
            records::IngestCounts counts;
            const bool ok = records::ingestLogFile(*store, files::pathFromUtf8(file), station, counts, error);
            if (!ok) {
                err << "tarvik-line: " << shown(file) << ": " << shown(error) << '\n';
                status = kExitFailed;
                continue;
            }
            err << shown(file) << ": " << counts.records << " records";
            if (counts.rejected != 0) {
                err << ", " << counts.rejected << " lines that are no record kept aside";
            }
            // A last line without its end is not stored yet, and the message reports its byte
            // count.
            if (counts.unfinished != 0) {
                err << "; the last line has no end yet (" << counts.unfinished << " bytes): left for later";
            }
            err << '\n';
        }
        return status;
    }

    int query(const Arguments& args) {
        const auto by = value(args, "--by");
        if (!by) {
            return usageError("query needs --by hour|station|reason|package|location");
        }
        const auto grouping = groupingNamed(*by);
        if (!grouping) {
            return usageError("--by must be hour, station, reason, package or location");
        }
        if (flag(args, "--json") && flag(args, "--csv")) {
            return usageError("give --json or --csv, not both");
        }
        if (!args.positional.empty()) {
            return usageError("query takes no " + shown(args.positional.front()));
        }
        // Every check of the command line comes before the database is opened, so a wrong command
        // line never touches it.
        std::string error;
        const auto p = period(args, error);
        if (!p) {
            return usageError(error);
        }
        auto store = openDatabase(args, error);
        if (!store) {
            return failure(error);
        }
        const auto groups = groupFigures(*store, *grouping, *p, error);
        if (!groups) {
            return failure(error);
        }
        if (flag(args, "--json")) {
            for (const GroupFigures& g : *groups) {
                out << "{\"key\":" << jsonText(g.key) << ",\"passed\":" << g.passed << ",\"failed\":" << g.failed
                    << ",\"stopped\":" << g.stopped << ",\"yield\":" << fraction(g.yield(), "null") << "}\n";
            }
        } else if (flag(args, "--csv")) {
            // CSV lines end in CRLF; an absent yield becomes an empty field.
            out << "key,passed,failed,stopped,yield\r\n";
            for (const GroupFigures& g : *groups) {
                out << csvField(g.key) << ',' << g.passed << ',' << g.failed << ',' << g.stopped << ','
                    << fraction(g.yield(), "") << "\r\n";
            }
        } else {
            // The width is the longest shown key or the heading, whichever is longer; keys are
            // escaped first so the width counts what is printed.
            std::size_t width = by->size();
            std::vector<std::string> keys;
            for (const GroupFigures& g : *groups) {
                keys.push_back(shown(g.key));
                width = std::max(width, keys.back().size());
            }
            out << pad(*by, width) << "  passed  failed stopped   yield\n";
            for (std::size_t i = 0; i < groups->size(); ++i) {
                const GroupFigures& g = (*groups)[i];
                char figures[96];
                const auto y = g.yield();
                // Each count is right aligned in 8 columns under the heading; a group with no
                // passed or failed records shows "-" as its yield.
                std::snprintf(figures, sizeof figures, "%8lld%8lld%8lld%8s", static_cast<long long>(g.passed),
                              static_cast<long long>(g.failed), static_cast<long long>(g.stopped),
                              y ? percent(*y).c_str() : "-");
                out << pad(keys[i], width) << figures << '\n';
            }
        }
        out << std::flush;
        // The stream's state after the flush tells whether any write failed, e.g. on a closed
        // pipe.
        return out ? kExitOk : kExitFailed;
    }

    int find(const Arguments& args) {
        if (args.positional.size() != 1) {
            return usageError("find needs one serial number");
        }
        std::string error;
        auto store = openDatabase(args, error);
        if (!store) {
            return failure(error);
        }
        const bool json = flag(args, "--json");
        std::size_t found = 0;
        // Ordered by start and then id, so attempts with the same start keep a stable order.
        const bool ok = store->select(
            "SELECT line, start_ms, station, location, result, reason FROM tarvik_records WHERE serial_number = $1"
            " ORDER BY start_ms, id",
            {args.positional.front()},
            [&](const records::SqlRow& row) {
                ++found;
                if (json) {
                    // With --json, the stored log line is printed unchanged, one per attempt.
                    out << row[0].value_or("") << '\n';
                    return;
                }
                out << records::formatUtc(std::stoll(row[1].value_or("0"))) << "  " << shown(row[2].value_or(""))
                    << "  " << shown(row[3].value_or("")) << "  " << row[4].value_or("");
                if (!row[5].value_or("").empty()) {
                    out << ": " << shown(*row[5]);
                }
                out << '\n';
            },
            error);
        if (!ok) {
            return failure(error);
        }
        // Finding nothing is not an error: the status stays 0, and with --json nothing at all is
        // printed.
        if (found == 0 && !json) {
            err << "no attempt at " << shown(args.positional.front()) << '\n';
        }
        out << std::flush;
        return kExitOk;
    }

    int report(const Arguments& args) {
        const auto file = value(args, "-o");
        if (!file) {
            return usageError("report needs -o FILE.html");
        }
        if (!args.positional.empty()) {
            return usageError("report takes no " + shown(args.positional.front()));
        }
        std::string error;
        const auto p = period(args, error);
        if (!p) {
            return usageError(error);
        }
        // The page is written over an earlier one, never through a link or into a device.
        const std::filesystem::path path = files::pathFromUtf8(*file);
        std::error_code status;
        // symlink_status does not follow a link, so a link is refused; a path that cannot be
        // examined has type none and is refused as well.
        const auto type = std::filesystem::symlink_status(path, status).type();
        if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular) {
            return failure("cannot write " + *file + ": is not a regular file");
        }
        auto store = openDatabase(args, error);
        if (!store) {
            return failure(error);
        }
        std::string html;
        // The page is rendered in memory before the file is opened, so a database error leaves an
        // earlier page untouched.
        if (!renderReport(*store, *p, html, error)) {
            return failure(error);
        }
        std::ofstream page(path, std::ios::binary | std::ios::trunc);
        page << html;
        page.close();
        // close() flushes, so this test catches a failed open as well as a write that failed on
        // the disk.
        if (!page) {
            return failure("cannot write " + *file);
        }
        return kExitOk;
    }

private:
    // Pads on the right only; a longer text is left as it is.
    static std::string pad(const std::string& text, std::size_t width) {
        return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
    }

    static std::string percent(double y) {
        char text[16];
        // 0.8 gives "80.0%".
        std::snprintf(text, sizeof text, "%.1f%%", y * 100.0);
        return text;
    }

    // The shortest text that reads back as the same double.
    static std::string fraction(std::optional<double> y, std::string_view none) {
        if (!y) {
            return std::string(none);
        }
        char text[32];
        // to_chars without a format gives the shortest text that reads back the same: 0.8 stays
        // "0.8", not "0.800000".
        const auto result = std::to_chars(text, text + sizeof text, *y);
        return std::string(text, result.ptr);
    }

    std::ostream& out;
    std::ostream& err;
};

}  // namespace

int runLineTool(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    Tool tool(out, err);
    // The command comes first; options and positional arguments follow it in any order.
    if (args.empty()) {
        return tool.usageError("a command is missing: push, query, find or report");
    }
    const std::string& command = args.front();
    if (command == "--help" || command == "help") {
        out << kUsage;
        return kExitOk;
    }
    // Any option outside its command's two lists is refused by parseArguments as unknown.
    static const std::map<std::string, Command, std::less<>> kCommands{
        {"push", {{"--db", "--station"}, {}}},
        {"query", {{"--db", "--by", "--since", "--until"}, {"--json", "--csv", "--simulated"}}},
        {"find", {{"--db"}, {"--json"}}},
        {"report", {{"--db", "--since", "--until", "-o"}, {"--simulated"}}},
    };
    const auto found = kCommands.find(command);
    if (found == kCommands.end()) {
        return tool.usageError("unknown command " + shown(command) + ": push, query, find or report");
    }
    std::string error;
    const auto parsed = parseArguments(args.subspan(1), found->second, error);
    if (!parsed) {
        return tool.usageError(error);
    }
    // Every command needs --db, so it is checked once here for all of them.
    if (!value(*parsed, "--db")) {
        return tool.usageError(command + " needs --db URL");
    }
    if (command == "push") return tool.push(*parsed);
    if (command == "query") return tool.query(*parsed);
    if (command == "find") return tool.find(*parsed);
    // Only report is left: the table holds four commands, and the other three returned above.
    return tool.report(*parsed);
}

}  // namespace tarvik::line
