#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "records/store_engines.h"

namespace tarvik::records {
namespace {

// The shared statements number their parameters as PostgreSQL does ($1); SQLite reads the same
// numbers written as ?1.
std::string sqliteSql(std::string_view sql) {
    std::string out(sql);
    for (char& c : out) {
        if (c == '$') {
            c = '?';
        }
    }
    return out;
}

class SqliteStore final : public Store {
public:
    ~SqliteStore() override { sqlite3_close_v2(db); }

    bool open(const std::string& path, const StoreOptions& options, std::string& error) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                            nullptr) != SQLITE_OK) {
            error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
            return false;
        }
        // Two processes of one host (a station's tarvik-flash and a tarvik-line) take turns
        // instead of failing at once; WAL lets readers go on while one writes, and FULL makes a
        // committed record survive a power cut like the log's own line.
        sqlite3_busy_timeout(db, static_cast<int>(std::chrono::milliseconds(options.timeout).count()));
        // Two processes making a new file at once can meet where SQLite refuses at once instead of
        // waiting (one switching the file to WAL while the other reads its schema): that refusal is
        // a turn to wait for too, up to the same timeout.
        const auto deadline = std::chrono::steady_clock::now() + options.timeout;
        for (;;) {
            bool busy = false;
            if (prepareFile(error, busy)) {
                return true;
            }
            if (!busy || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool select(std::string_view sql, const std::vector<SqlParam>& params,
                const std::function<void(const SqlRow&)>& row, std::string& error) override {
        sqlite3_stmt* statement = prepare(sql, error);
        if (statement == nullptr) {
            return false;
        }
        bool ok = bind(statement, params, error);
        SqlRow values;
        while (ok) {
            const int step = sqlite3_step(statement);
            if (step == SQLITE_DONE) {
                break;
            }
            if (step != SQLITE_ROW) {
                error = sqlite3_errmsg(db);
                ok = false;
                break;
            }
            const int columns = sqlite3_column_count(statement);
            values.assign(static_cast<std::size_t>(columns), std::nullopt);
            for (int i = 0; i < columns; ++i) {
                if (sqlite3_column_type(statement, i) != SQLITE_NULL) {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                    values[static_cast<std::size_t>(i)] =
                        std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
                }
            }
            row(values);
        }
        sqlite3_finalize(statement);
        return ok;
    }

protected:
    // The tables are made in a write transaction taken up front, so two creators take turns.
    // `busy` says whether the step that failed was refused for another connection's lock.
    bool prepareFile(std::string& error, bool& busy) {
        const auto failed = [&] {
            busy = (sqlite3_errcode(db) & 0xFF) == SQLITE_BUSY;
            return false;
        };
        if (!execute("PRAGMA journal_mode=WAL", {}, error) || !execute("PRAGMA synchronous=FULL", {}, error) ||
            !execute("BEGIN IMMEDIATE", {}, error)) {
            return failed();
        }
        if (createTables(error) && execute("COMMIT", {}, error)) {
            return true;
        }
        failed();
        std::string ignored;
        execute("ROLLBACK", {}, ignored);
        return false;
    }

    bool execute(std::string_view sql, const std::vector<SqlParam>& params, std::string& error) override {
        return select(sql, params, [](const SqlRow&) {}, error);
    }

    bool insertMany(std::string_view head, std::string_view tail, const std::vector<std::vector<SqlParam>>& rows,
                    std::string& error) override {
        if (rows.empty()) {
            return true;
        }
        // In-process, one prepared statement stepped per row is as fast as SQLite goes.
        sqlite3_stmt* statement = prepare(std::string(head) + valuesList(rows.front().size(), 1) + std::string(tail), error);
        if (statement == nullptr) {
            return false;
        }
        bool ok = true;
        for (const auto& params : rows) {
            if (!bind(statement, params, error)) {
                ok = false;
                break;
            }
            if (sqlite3_step(statement) != SQLITE_DONE) {
                error = sqlite3_errmsg(db);
                ok = false;
                break;
            }
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
        return ok;
    }

private:
    sqlite3_stmt* prepare(std::string_view sql, std::string& error) {
        const std::string text = sqliteSql(sql);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return nullptr;
        }
        return statement;
    }

    bool bind(sqlite3_stmt* statement, const std::vector<SqlParam>& params, std::string& error) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            const int status =
                std::holds_alternative<std::int64_t>(params[i])
                    ? sqlite3_bind_int64(statement, index, std::get<std::int64_t>(params[i]))
                    : sqlite3_bind_text64(statement, index, std::get<std::string>(params[i]).data(),
                                          std::get<std::string>(params[i]).size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            if (status != SQLITE_OK) {
                error = sqlite3_errmsg(db);
                return false;
            }
        }
        return true;
    }

    sqlite3* db = nullptr;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, const StoreOptions& options, std::string& error) {
    if (path.empty()) {
        error = "sqlite: needs the path of the database file";
        return nullptr;
    }
    auto store = std::make_unique<SqliteStore>();
    if (!store->open(path, options, error)) {
        error = "cannot open the database " + path + ": " + error;
        return nullptr;
    }
    return store;
}

}  // namespace tarvik::records
