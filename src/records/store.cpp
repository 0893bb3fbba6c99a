/*
 * Holds the SQL shared by every engine: the table definitions, VALUES lists, the cursor lookup and
 * the transaction that ingests a batch. Engines supply select, execute and insertMany, and
 * createTables and ingest are written once on top of them with $n parameters. A batch's records,
 * rejected lines and the file's new cursor commit together, so a cursor never moves past lines
 * that were not stored.
 */
#include "records/store.h"

#include "records/store_engines.h"

namespace tarvik::records {
namespace {

// createTables runs these in order. IF NOT EXISTS makes running them against an existing database
// harmless, and the id primary key lets a replayed record be skipped.
constexpr std::string_view kTables[] = {
    "CREATE TABLE IF NOT EXISTS tarvik_records ("
    " id TEXT PRIMARY KEY,"
    " station TEXT NOT NULL,"
    " start_ms BIGINT NOT NULL,"
    " end_ms BIGINT NOT NULL,"
    " hour TEXT NOT NULL,"
    " package TEXT NOT NULL,"
    " location TEXT NOT NULL,"
    " serial_number TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " simulated SMALLINT NOT NULL,"
    " line TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS tarvik_records_serial ON tarvik_records (serial_number, start_ms)",
    "CREATE INDEX IF NOT EXISTS tarvik_records_hour ON tarvik_records (hour, station)",
    "CREATE INDEX IF NOT EXISTS tarvik_records_end ON tarvik_records (end_ms)",
    "CREATE TABLE IF NOT EXISTS tarvik_cursors (file_id TEXT PRIMARY KEY, read_to BIGINT NOT NULL)",
    // The bytes of a rejected line may be anything, so they are kept as text only after escaping
    // is impossible to get wrong: hex.
    "CREATE TABLE IF NOT EXISTS tarvik_rejects ("
    " file_id TEXT NOT NULL,"
    " line_offset BIGINT NOT NULL,"
    " bytes_hex TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " PRIMARY KEY (file_id, line_offset))",
};

}  // namespace

// Parameters are numbered across rows: 3 columns and 2 rows give " VALUES ($1, $2, $3), ($4, $5,
// $6)". Zero rows give just " VALUES ".
std::string valuesList(std::size_t columns, std::size_t rows) {
    std::string out = " VALUES ";
    std::size_t n = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        out += r == 0 ? "(" : ", (";
        for (std::size_t c = 0; c < columns; ++c) {
            out += (c == 0 ? "$" : ", $") + std::to_string(++n);
        }
        out += ')';
    }
    return out;
}

namespace {

// Writes two lower-case digits per byte, high nibble first, so byte 0x0A becomes "0a". The
// unsigned char cast keeps bytes above 0x7F from giving a negative index.
std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

}  // namespace

bool Store::createTables(std::string& error) {
    // Cursors say which lines the records table holds: when that table is gone (dropped, or a
    // store restored without it), they would keep those lines from ever coming back.
    std::string missing;
    // The probe query returns no rows and succeeds only when the table exists; its error text is
    // discarded.
    const bool hadRecords = execute("SELECT 1 FROM tarvik_records WHERE 1 = 0", {}, missing);
    for (const std::string_view sql : kTables) {
        if (!execute(sql, {}, error)) {
            return false;
        }
    }
    // When the records table had to be created, every cursor is deleted, so each log is read again
    // from its start. Otherwise the cursors are kept.
    return hadRecords || execute("DELETE FROM tarvik_cursors", {}, error);
}

std::optional<std::uint64_t> Store::cursor(const std::string& fileId, std::string& error) {
    std::uint64_t readTo = 0;
    bool ok = select("SELECT read_to FROM tarvik_cursors WHERE file_id = $1", {fileId},
                     [&](const SqlRow& row) { readTo = row[0] ? std::stoull(*row[0]) : 0; }, error);
    return ok ? std::optional<std::uint64_t>(readTo) : std::nullopt;
}

// ON CONFLICT DO NOTHING makes replayed ids and rejected offsets that were read before into
// no-ops, while the cursor is upserted to the batch's readTo. Any failure rolls back; the
// rollback's own error is dropped, so `error` keeps the first cause.
bool Store::ingest(const IngestBatch& batch, std::string& error) {
    if (!execute("BEGIN", {}, error)) {
        return false;
    }
    std::vector<std::vector<SqlParam>> rows;
    rows.reserve(batch.records.size());
    for (const Record& r : batch.records) {
        rows.push_back({r.id, r.station, r.startMs, r.endMs, r.hour, r.package, r.location, r.serialNumber,
                        r.result, r.reason, std::int64_t{r.simulated ? 1 : 0}, r.line});
    }
    std::vector<std::vector<SqlParam>> rejects;
    for (const RejectedLine& reject : batch.rejects) {
        rejects.push_back({batch.fileId, static_cast<std::int64_t>(reject.offset), hexOf(reject.bytes), reject.reason});
    }
    const bool ok =
        insertMany("INSERT INTO tarvik_records (id, station, start_ms, end_ms, hour, package, location, serial_number,"
                   " result, reason, simulated, line)",
                   " ON CONFLICT (id) DO NOTHING", rows, error) &&
        insertMany("INSERT INTO tarvik_rejects (file_id, line_offset, bytes_hex, reason)",
                   " ON CONFLICT (file_id, line_offset) DO NOTHING", rejects, error) &&
        execute("INSERT INTO tarvik_cursors (file_id, read_to) VALUES ($1, $2)"
                " ON CONFLICT (file_id) DO UPDATE SET read_to = excluded.read_to",
                {batch.fileId, static_cast<std::int64_t>(batch.readTo)}, error) &&
        execute("COMMIT", {}, error);
    if (!ok) {
        std::string ignored;
        execute("ROLLBACK", {}, ignored);
    }
    return ok;
}

std::optional<std::string> storeUrlProblem(std::string_view url) {
    if (url.starts_with("sqlite:")) {
        // "sqlite:" is 7 characters: with nothing after it there is no path, and anything after it
        // is taken as the path here without further checks.
        return url.size() > 7 ? std::nullopt : std::optional<std::string>("sqlite: needs the path of the database file");
    }
    if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
        return postgresUrlProblem(std::string(url));
    }
    return "the database must be sqlite:PATH or a postgresql:// URL";
}

// The URL is checked first, so a bad one fails without connecting. SQLite gets the text after
// "sqlite:", and PostgreSQL gets the whole URL.
std::unique_ptr<Store> openStore(std::string_view url, const StoreOptions& options, std::string& error) {
    if (const auto problem = storeUrlProblem(url)) {
        error = *problem;
        return nullptr;
    }
    std::unique_ptr<Store> store;
    if (url.starts_with("sqlite:")) {
        store = openSqliteStore(std::string(url.substr(7)), options, error);
    } else {
        store = openPostgresStore(std::string(url), options, error);
    }
    return store;
}

}  // namespace tarvik::records
