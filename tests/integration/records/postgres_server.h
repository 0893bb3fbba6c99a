#pragma once

#include <filesystem>
#include <string>

namespace tarvik::testing {

// A PostgreSQL server of the test's own: initdb and pg_ctl from the installation pg_config names,
// a cluster in a temporary folder, listening on 127.0.0.1 at a free port, run by an unprivileged
// user (nobody when the tests run as root, which the server refuses). Never the system's cluster.
class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Empty when the server runs; otherwise why it cannot (the tests then skip with it).
    const std::string& unavailable() const { return why; }

    // postgresql://tarvik@127.0.0.1:PORT/DATABASE; the password is in the password file that
    // PGPASSFILE names for this process.
    std::string url(const std::string& database = "line") const;
    int port() const { return portNumber; }

    bool start();
    bool stop(const char* mode);  // "fast" or "immediate"
    bool signal(int number);      // to the postmaster: SIGKILL, SIGSTOP, SIGCONT
    // Runs SQL as the superuser in `database`; false on an error.
    bool sql(const std::string& statement, const std::string& database = "line") const;
    // Writes a password file that holds `password` instead of the real one.
    void usePassword(const std::string& password) const;

private:
    std::filesystem::path root;
    std::filesystem::path bin;
    std::string why;
    int portNumber = 0;
    bool asNobody = false;
};

}  // namespace tarvik::testing
