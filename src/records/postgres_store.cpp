/*
 * Implements the Store interface on PostgreSQL through libpq. open connects with fixed timeouts
 * and keepalives, then creates the tables while holding a server-wide advisory lock. Every
 * statement goes through select: it sends the parameters as text and sends the query
 * asynchronously. waitForResult then polls the socket against a deadline, and select drains all
 * results, handing each row to a callback. execute and insertMany are built on select, and
 * postgresUrlProblem checks a URL without connecting.
 */
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "records/store_engines.h"

namespace tarvik::records {
namespace {

using Clock = std::chrono::steady_clock;

// Drops trailing newlines and spaces from libpq messages; a null pointer gives an empty string.
std::string trimmed(const char* text) {
    std::string out = text == nullptr ? "" : text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

class PostgresStore final : public Store {
public:
    explicit PostgresStore(const StoreOptions& optionsIn) : options(optionsIn) {}
    ~PostgresStore() override { PQfinish(connection); }

    // With a 10 s timeout, connect_timeout is "10" and tcp_user_timeout is "10000", since libpq
    // takes the latter in milliseconds. Keepalives start after 5 s idle and give up after 3
    // unanswered probes 2 s apart. expand_dbname = 1 makes libpq read the URL passed as dbname as
    // a whole connection string.
    bool open(const std::string& url, std::string& error) {
        const std::string seconds = std::to_string(options.timeout.count());
        const std::string userTimeout = std::to_string(std::chrono::milliseconds(options.timeout).count());
        // The URL comes first and may set anything but what follows: a connection that cannot
        // hang is not the user's to switch off.
        const char* const keys[] = {"dbname", "connect_timeout", "tcp_user_timeout", "keepalives", "keepalives_idle",
                                    "keepalives_interval", "keepalives_count", "client_encoding",
                                    "application_name", nullptr};
        const char* const values[] = {url.c_str(), seconds.c_str(), userTimeout.c_str(), "1", "5", "2", "3",
                                      "UTF8", "tarvik", nullptr};
        connection = PQconnectdbParams(keys, values, 1);
        if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
            error = connection == nullptr ? "out of memory" : trimmed(PQerrorMessage(connection));
            return false;
        }
        // Two stations that find the tables missing at the same moment would both make them, and
        // one would fail: the server's catalogue takes no two of one name. One at a time.
        if (!execute("SET client_min_messages = warning", {}, error) ||
            !execute("SELECT pg_advisory_lock(7412)", {}, error)) {
            return false;
        }
        const bool created = createTables(error);
        // The unlock runs whether or not creation succeeded; its own failure is ignored, so the
        // result reported is the creation's.
        std::string ignored;
        execute("SELECT pg_advisory_unlock(7412)", {}, ignored);
        return created;
    }

    bool select(std::string_view sql, const std::vector<SqlParam>& params,
                const std::function<void(const SqlRow&)>& row, std::string& error) override {
        // Integers are sent as decimal text and strings as they are. No parameter types are given,
        // so the server infers them from the statement.
        std::vector<std::string> texts;
        texts.reserve(params.size());
        for (const SqlParam& param : params) {
            texts.push_back(std::holds_alternative<std::int64_t>(param) ? std::to_string(std::get<std::int64_t>(param))
                                                                        : std::get<std::string>(param));
        }
        // Pointers are taken only after `texts` is complete, so no later push_back can move the
        // strings under them.
        std::vector<const char*> pointers;
        for (const std::string& text : texts) {
            pointers.push_back(text.c_str());
        }
        const std::string statement(sql);
        if (PQsendQueryParams(connection, statement.c_str(), static_cast<int>(pointers.size()), nullptr,
                              pointers.data(), nullptr, nullptr, 0) == 0) {
            error = trimmed(PQerrorMessage(connection));
            return false;
        }
        bool ok = true;
        // One deadline covers the whole statement, across every wait for its results.
        const auto deadline = Clock::now() + options.timeout;
        for (;;) {
            if (!waitForResult(deadline, error)) {
                return false;
            }
            PGresult* result = PQgetResult(connection);
            // A null result means the statement is finished. Results are drained to the end even
            // after an error, as libpq needs before the next command.
            if (result == nullptr) {
                return ok;
            }
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK) {
                SqlRow values;
                const int columns = PQnfields(result);
                for (int r = 0; r < PQntuples(result); ++r) {
                    // Each row starts all nullopt, so SQL NULL stays empty; other values are
                    // copied with the length PQgetlength gives.
                    values.assign(static_cast<std::size_t>(columns), std::nullopt);
                    for (int c = 0; c < columns; ++c) {
                        if (PQgetisnull(result, r, c) == 0) {
                            values[static_cast<std::size_t>(c)] =
                                std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c)));
                        }
                    }
                    row(values);
                }
            } else if (status != PGRES_COMMAND_OK) {
                // Only the first error's message is kept.
                if (ok) {
                    error = trimmed(PQresultErrorMessage(result));
                }
                ok = false;
            }
            PQclear(result);
        }
    }

protected:
    bool execute(std::string_view sql, const std::vector<SqlParam>& params, std::string& error) override {
        // Any rows returned are discarded.
        return select(sql, params, [](const SqlRow&) {}, error);
    }

    bool insertMany(std::string_view head, std::string_view tail, const std::vector<std::vector<SqlParam>>& rows,
                    std::string& error) override {
        // Many rows per statement: a round trip per row would make the network the limit. A
        // statement takes at most 65535 parameters.
        if (rows.empty()) {
            return true;
        }
        // Every row must have the first row's width. With 7 columns, min(1000, 65535 / 7 = 9362)
        // gives 1000 rows per statement, so 2500 rows go out as 1000, 1000 and 500.
        const std::size_t columns = rows.front().size();
        const std::size_t perStatement = std::max<std::size_t>(1, std::min<std::size_t>(1000, 65535 / columns));
        std::vector<SqlParam> params;
        for (std::size_t first = 0; first < rows.size(); first += perStatement) {
            const std::size_t count = std::min(perStatement, rows.size() - first);
            params.clear();
            for (std::size_t r = first; r < first + count; ++r) {
                params.insert(params.end(), rows[r].begin(), rows[r].end());
            }
            // Stops at the first failed statement, and the later chunks are not sent.
            if (!execute(std::string(head) + valuesList(columns, count) + std::string(tail), params, error)) {
                return false;
            }
        }
        return true;
    }

private:
    // Waits until a whole result can be taken without blocking. A server that keeps its socket
    // open and answers nothing (a paused process) is given up at the deadline: the connection is
    // then closed, since it may still be inside the statement.
    bool waitForResult(Clock::time_point deadline, std::string& error) {
        for (;;) {
            // PQflush returns 1 while query bytes are still queued, so the socket is then watched
            // for writing as well as for reading.
            const int flushed = PQflush(connection);
            if (flushed < 0) {
                error = trimmed(PQerrorMessage(connection));
                return false;
            }
            // Done when everything has been sent and PQisBusy says a result can be read without
            // blocking.
            if (flushed == 0 && PQisBusy(connection) == 0) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                error = "no answer from the server within " + std::to_string(options.timeout.count()) + " s";
                PQfinish(connection);
                connection = nullptr;
                return false;
            }
            pollfd socket{PQsocket(connection), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
            // An interrupted poll is not an error: the loop checks again with the time that is
            // left.
            if (::poll(&socket, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
                error = "cannot wait for the server";
                return false;
            }
            // Reads whatever has arrived; a zero return means the connection broke.
            if (PQconsumeInput(connection) == 0) {
                error = trimmed(PQerrorMessage(connection));
                return false;
            }
        }
    }

    StoreOptions options;
    PGconn* connection = nullptr;
};

}  // namespace

// A password in the URL would be seen by everyone who lists the processes.
std::optional<std::string> postgresUrlProblem(const std::string& url) {
    // Parses the URL with libpq's own conninfo rules, without connecting. Returns a message when
    // the URL cannot be read or sets a password, and empty otherwise.
    std::string error;
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &parseError);
    if (parsed == nullptr) {
        error = parseError != nullptr ? trimmed(parseError) : "the URL cannot be read";
        // The parse error is libpq memory, so it is freed here once copied.
        PQfreemem(parseError);
        return "the database URL cannot be read: " + error;
    }
    bool password = false;
    // The option array ends at a null keyword, and a password counts only when a value was given.
    for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) == "password" && option->val != nullptr) {
            password = true;
            error = "the database URL carries a password, which anyone could read in the process list: put it in "
                    "the password file (~/.pgpass or PGPASSFILE) instead";
        }
    }
    PQconninfoFree(parsed);
    return password ? std::optional(error) : std::nullopt;
}

std::unique_ptr<Store> openPostgresStore(const std::string& url, const StoreOptions& options, std::string& error) {
    // The store is returned only after a successful connect and table setup. On failure the
    // message is prefixed and the half-opened store is destroyed with its connection.
    auto store = std::make_unique<PostgresStore>(options);
    if (!store->open(url, error)) {
        error = "cannot reach the database: " + error;
        return nullptr;
    }
    return store;
}

}  // namespace tarvik::records
