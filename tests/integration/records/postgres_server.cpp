#include "postgres_server.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace tarvik::testing {
namespace {

constexpr const char* kPassword = "line-secret";

// Runs a command with its output in `log`; its exit status, or -1 when it did not run.
int run(std::vector<std::string> args, const std::filesystem::path& log) {
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        std::FILE* out = std::fopen(log.c_str(), "a");
        if (out != nullptr) {
            ::dup2(::fileno(out), 1);
            ::dup2(::fileno(out), 2);
        }
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
}

}  // namespace

PostgresServer::PostgresServer() {
    bin = output("pg_config --bindir 2>/dev/null");
    if (bin.empty() || !std::filesystem::exists(bin / "initdb") || !std::filesystem::exists(bin / "pg_ctl")) {
        why = "PostgreSQL's server is not installed (pg_config --bindir names no initdb and pg_ctl)";
        return;
    }
    char pattern[] = "/tmp/tarvik-pg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        why = "no temporary folder";
        return;
    }
    root = pattern;
    asNobody = ::geteuid() == 0;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "socket");
    {
        std::ofstream(root / "pw") << kPassword << '\n';
    }
    if (asNobody) {
        // The server refuses to run as root; its files must be nobody's, the folder reachable.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
        for (const char* part : {"data", "socket", "pw"}) {
            if (::chown((root / part).c_str(), 65534, 65534) != 0) {
                why = "cannot hand the cluster's folder to nobody";
                return;
            }
        }
    }
    portNumber = freePort();
    std::vector<std::string> initdb = {(bin / "initdb").string(), "-D", (root / "data").string(), "-U", "tarvik",
                                       "-E", "UTF8", "--locale=C", "--pwfile=" + (root / "pw").string(),
                                       "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"};
    if (asNobody) {
        initdb.insert(initdb.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    if (run(initdb, root / "initdb.log") != 0) {
        why = "initdb failed (see " + (root / "initdb.log").string() + ")";
        return;
    }
    usePassword(kPassword);
    if (!start() || !sql("CREATE DATABASE line", "postgres")) {
        why = "the test's PostgreSQL server did not start (see " + (root / "data" / "server.log").string() + ")";
    }
}

PostgresServer::~PostgresServer() {
    if (!root.empty()) {
        signal(SIGCONT);
        stop("immediate");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
}

std::string PostgresServer::url(const std::string& database) const {
    return "postgresql://tarvik@127.0.0.1:" + std::to_string(portNumber) + "/" + database;
}

bool PostgresServer::start() {
    std::vector<std::string> command = {(bin / "pg_ctl").string(), "-D", (root / "data").string(), "-l",
                                        (root / "data" / "server.log").string(), "-w", "-t", "60", "-o",
                                        "-p " + std::to_string(portNumber) + " -k " + (root / "socket").string() +
                                            " -c listen_addresses=127.0.0.1 -c fsync=off",
                                        "start"};
    if (asNobody) {
        command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return run(command, root / "pg_ctl.log") == 0;
}

bool PostgresServer::stop(const char* mode) {
    std::vector<std::string> command = {(bin / "pg_ctl").string(), "-D", (root / "data").string(), "-m", mode, "-w",
                                        "stop"};
    if (asNobody) {
        command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return run(command, root / "pg_ctl.log") == 0;
}

bool PostgresServer::signal(int number) {
    std::ifstream pidFile(root / "data" / "postmaster.pid");
    pid_t pid = 0;
    if (!(pidFile >> pid) || pid <= 0) {
        return false;
    }
    if (number == SIGSTOP || number == SIGCONT) {
        // The whole server: the postmaster and the backends it forked (a paused machine).
        const std::string children = output("pgrep -P " + std::to_string(pid));
        std::size_t at = 0;
        while (at < children.size()) {
            const std::size_t end = children.find('\n', at);
            const std::string one = children.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!one.empty()) {
                ::kill(static_cast<pid_t>(std::stol(one)), number);
            }
            at = end == std::string::npos ? children.size() : end + 1;
        }
    }
    return ::kill(pid, number) == 0;
}

bool PostgresServer::sql(const std::string& statement, const std::string& database) const {
    const std::string conninfo = "host=" + (root / "socket").string() + " port=" + std::to_string(portNumber) +
                                 " user=tarvik dbname=" + database + " connect_timeout=10";
    PGconn* connection = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(connection) == CONNECTION_OK;
    if (ok) {
        PGresult* result = PQexec(connection, statement.c_str());
        ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
    }
    PQfinish(connection);
    return ok;
}

void PostgresServer::usePassword(const std::string& password) const {
    const auto file = root / "pgpass";
    {
        std::ofstream(file) << "127.0.0.1:" << portNumber << ":*:tarvik:" << password << '\n';
    }
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::setenv("PGPASSFILE", file.c_str(), 1);
}

}  // namespace tarvik::testing
