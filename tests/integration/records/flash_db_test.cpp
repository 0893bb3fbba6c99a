// tarvik-flash --db: the records of a simulated line go to the store through its log while the
// upgrades go on, through outages of a real PostgreSQL server.
#include <gtest/gtest.h>

#include <signal.h>

#include <QJsonObject>

#include <sstream>

#include "flash_fixture.h"
#include "line_tool.h"
#include "postgres_server.h"
#include "records/store.h"

namespace tarvik::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Every record of the logs is in the store exactly once: the same ids, none twice.
void expectLogInStore(const std::string& url, const std::vector<std::filesystem::path>& logs) {
    std::multiset<std::string> logged;
    for (const auto& log : logs) {
        const auto records = jsonLines(readFile(log));
        ASSERT_TRUE(records) << readFile(log);
        for (const QJsonObject& record : *records) {
            logged.insert(record["id"].toString().toStdString());
        }
    }
    std::string error;
    auto store = records::openStore(url, {}, error);
    ASSERT_TRUE(store) << error;
    std::multiset<std::string> stored;
    ASSERT_TRUE(store->select("SELECT id FROM tarvik_records", {},
                              [&](const records::SqlRow& row) { stored.insert(*row[0]); }, error))
        << error;
    EXPECT_EQ(stored, logged);
}

PostgresServer& server() {
    // Stopped and removed when the test program exits.
    static PostgresServer shared;
    return shared;
}

class FlashDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto package = makePackage(dir, "hid", kHid);
        ASSERT_TRUE(package);
        hid = package->string();
    }

    std::string postgresDatabase() {
        static int databases = 0;
        const std::string name = "flash" + std::to_string(++databases);
        EXPECT_TRUE(server().sql("CREATE DATABASE " + name, "postgres"));
        return server().url(name);
    }

    TempDir dir;
    std::string hid;
};

TEST_F(FlashDb, RefusesADatabaseItCannotUseBeforeAnyUpgrade) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string log = (dir / "line.jsonl").string();
    const Case cases[] = {
        {{hid, "--db", "sqlite:" + (dir / "x.db").string()}, "give --log too"},
        {{hid, "--log", log, "--db", "postgresql://op:hunter2@127.0.0.1/line"}, "carries a password"},
        {{hid, "--log", log, "--db", "mysql://127.0.0.1/line"}, "sqlite:PATH or a postgresql:// URL"},
        {{hid, "--log", log, "--db-drain", "5"}, "need --db"},
        {{hid, "--log", log, "--db", "sqlite:x", "--db-timeout", "0"}, "--db-timeout must be"},
    };
    for (const Case& c : cases) {
        const ChildResult run = runFlash(dir, c.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_FALSE(contains(run.err, "hunter2")) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(FlashDb, SendsEveryRecordToAnEmbeddedStore) {
    const auto log = dir / "line.jsonl";
    const std::string url = "sqlite:" + (dir / "line.db").string();
    const ChildResult run = runFlash(dir, {hid, "--parallel", "3", "--log", log.string(), "--db", url},
                                     {{"TARVIK_SIM_DEVICES", "3"}, {"TARVIK_SIM_FAULT", "none,refused,none"}});
    EXPECT_EQ(run.status, 1) << "one upgrade failed: the exit status describes the upgrades\n" << run.err;
    EXPECT_FALSE(contains(run.err, "records:")) << run.err;
    expectLogInStore(url, {log});
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(line::runLineTool(std::vector<std::string>{"query", "--db", url, "--by", "station", "--json",
                                                         "--simulated"},
                                out, err),
              0)
        << err.str();
    EXPECT_TRUE(contains(out.str(), "\"passed\":2,\"failed\":1,\"stopped\":0")) << out.str();
}

// The server is away while the line works: the upgrades go on, the tool says so once, and
// catches up when the server is back within the drain.
TEST_F(FlashDb, AHungServerHoldsNoUpgradeBackAndGetsEveryRecordOnceItAnswers) {
    if (!server().unavailable().empty()) {
        GTEST_SKIP() << server().unavailable();
    }
    const std::string url = postgresDatabase();
    const auto log = dir / "line.jsonl";
    ASSERT_TRUE(server().signal(SIGSTOP));
    Child child(flashCommand({hid, "--parallel", "2", "--log", log.string(), "--db", url, "--db-timeout", "1",
                              "--db-drain", "50"}),
                flashOptions(dir, {{"TARVIK_SIM_DEVICES", "4"}}));
    ASSERT_TRUE(child.started());
    const bool said = child.waitForError([](const std::string& err) { return contains(err, "database unreachable"); });
    server().signal(SIGCONT);
    ASSERT_TRUE(said);
    const ChildResult run = child.finish();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(occurrences(run.err, "waiting, database unreachable: "), 1u) << run.err;
    EXPECT_EQ(occurrences(run.err, "records: caught up"), 1u) << run.err;
    expectLogInStore(url, {log});
}

// Two stations on one server; the server stops and comes back while they work; one station is
// killed and started again.
TEST_F(FlashDb, TwoStationsThroughAStoppedServerAndAKilledStation) {
    if (!server().unavailable().empty()) {
        GTEST_SKIP() << server().unavailable();
    }
    const std::string url = postgresDatabase();
    const auto logA = dir / "a.jsonl";
    const auto logB = dir / "b.jsonl";
    ASSERT_TRUE(server().stop("fast"));
    const auto station = [&](const std::filesystem::path& log, const char* name, const char* count) {
        return flashCommand({hid, "--repeat", "--count", count, "--log", log.string(), "--station", name, "--db",
                             url, "--db-timeout", "1", "--db-drain", "50"});
    };
    Child a(station(logA, "station-a", "3"), flashOptions(dir, {{"TARVIK_SIM_DEVICES", "3"}}));
    Child b(station(logB, "station-b", "100"), flashOptions(dir, {{"TARVIK_SIM_DEVICES", "8"}}));
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(b.waitForError([](const std::string& err) { return contains(err, "upgrade 2 "); }));
    b.signal(SIGKILL);
    (void)b.finish();
    ASSERT_TRUE(a.waitForError([](const std::string& err) { return contains(err, "database unreachable"); }));
    ASSERT_TRUE(server().start());
    const ChildResult runA = a.finish();
    EXPECT_EQ(runA.status, 0) << runA.err;
    // Station B starts again on the same log: what it logged before it was killed goes too.
    const ChildResult runB = runFlash(dir, {hid, "--log", logB.string(), "--station", "station-b", "--db", url},
                                      {{"TARVIK_SIM_DEVICES", "1"}});
    EXPECT_EQ(runB.status, 0) << runB.err;
    EXPECT_GE(jsonLines(readFile(logB)).value_or(std::vector<QJsonObject>{}).size(), 3u);
    expectLogInStore(url, {logA, logB});
}

}  // namespace
}  // namespace tarvik::testing
