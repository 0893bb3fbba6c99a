#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/record_line.h"

namespace tarvik::records {

// A line of a log that is no record, kept aside with where it was, never dropped.
struct RejectedLine {
    std::uint64_t offset = 0;
    std::string bytes;
    std::string reason;
};

// What one read of a log file adds: its records and rejected lines, and how far the file has now
// been read. A file is known by the id of its first record, so a rotated or replaced file under
// the same name starts from its beginning.
struct IngestBatch {
    std::string fileId;
    std::uint64_t readTo = 0;
    std::vector<Record> records;
    std::vector<RejectedLine> rejects;
};

struct StoreOptions {
    // How long a connection or a statement may take before the server counts as unreachable.
    std::chrono::seconds timeout{10};
};

using SqlParam = std::variant<std::string, std::int64_t>;
using SqlRow = std::vector<std::optional<std::string>>;

// The records of one station or a whole line, in SQLite or PostgreSQL with the same tables. Not
// shared between threads.
class Store {
public:
    virtual ~Store() = default;

    // How far the file known by `fileId` has been read: 0 when it never was; empty on an error.
    std::optional<std::uint64_t> cursor(const std::string& fileId, std::string& error);
    // Adds the batch's records (each id once, whatever was there), its rejected lines and its
    // cursor in one transaction: all of it or none.
    bool ingest(const IngestBatch& batch, std::string& error);

    // Runs a query written with $1, $2... and calls `row` for each row, every column as text.
    virtual bool select(std::string_view sql, const std::vector<SqlParam>& params,
                        const std::function<void(const SqlRow&)>& row, std::string& error) = 0;

protected:
    virtual bool execute(std::string_view sql, const std::vector<SqlParam>& params, std::string& error) = 0;
    // "HEAD VALUES (row) TAIL" for each row, inside the caller's transaction, in as few round
    // trips as the engine allows. Every row has the same number of values.
    virtual bool insertMany(std::string_view head, std::string_view tail,
                            const std::vector<std::vector<SqlParam>>& rows, std::string& error) = 0;
    bool createTables(std::string& error);
};

// Opens the store a URL names: "sqlite:PATH", or a "postgresql://" or "postgres://" URI (which
// must carry no password: it would show in the process list; libpq reads it from the password
// file). The tables are made when missing. Empty on failure; `error` says why.
std::unique_ptr<Store> openStore(std::string_view url, const StoreOptions& options, std::string& error);

// What is wrong with `url` itself (a scheme that is none of these, a password in it, PostgreSQL
// on Windows), found without connecting; empty when nothing is.
std::optional<std::string> storeUrlProblem(std::string_view url);

}  // namespace tarvik::records
