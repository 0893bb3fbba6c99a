// tarvik-line on both engines: SQLite in a temporary file, and a PostgreSQL server the tests
// start themselves. The logs are written here as tarvik-flash writes them.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "line_tool.h"
#include "postgres_server.h"
#include "records/log_ingest.h"
#include "records/record_id.h"
#include "records/store.h"

namespace tarvik::testing {
namespace {

struct Attempt {
    std::string station = "st-1";
    std::string start = "2026-12-14T09:00:00.000Z";
    std::string end = "2026-12-14T09:00:01.000Z";
    std::string serial = "SN1";
    std::string location = "1-1.2";
    std::string result = "passed";
    std::string reason;
    bool simulated = false;
    bool version1 = false;
    std::string package = "fw.gini";
};

// A record line as tarvik-flash writes it (device text is JSON-escaped, never raw).
std::string recordLine(const Attempt& a, const std::string& id = records::newRecordId()) {
    std::string line = "{";
    if (!a.version1) {
        line += "\"schema\":2,\"id\":\"" + id + "\",\"station\":\"" + a.station + "\",";
    }
    line += "\"start\":\"" + a.start + "\",\"end\":\"" + a.end + "\",\"seconds\":1.000,\"package\":\"" + a.package +
            "\",\"sha256\":\"" + std::string(64, 'a') + "\",\"imageSize\":3000,\"checksum\":7,\"link\":\"hid\"," +
            "\"location\":\"" + a.location + "\",\"serialNumber\":\"" + a.serial +
            "\",\"node\":\"/dev/hidraw0\",\"result\":\"" + a.result + "\",\"value\":" +
            (a.result == "passed" ? "0" : a.result == "failed" ? "2" : "null") + ",\"reason\":\"" + a.reason +
            "\",\"bytesWritten\":3000";
    if (a.simulated) {
        line += ",\"simulated\":true";
    }
    return line + "}";
}

void append(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

ToolRun line(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    ToolRun run;
    run.status = line::runLineTool(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// The server outlives the tests; each test has a database of its own on it.
PostgresServer& server() {
    // Stopped and removed when the test program exits.
    static PostgresServer shared;
    return shared;
}

class LineStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik-line-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        if (GetParam() == "sqlite") {
            url = "sqlite:" + (dir / "line.db").string();
            return;
        }
        if (!server().unavailable().empty()) {
            GTEST_SKIP() << server().unavailable();
        }
        static int databases = 0;
        const std::string name = "test" + std::to_string(++databases);
        ASSERT_TRUE(server().sql("CREATE DATABASE " + name, "postgres"));
        url = server().url(name);
        database = name;
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::int64_t count(const std::string& where = "") {
        std::string error;
        auto store = records::openStore(url, {}, error);
        EXPECT_TRUE(store) << error;
        std::int64_t n = -1;
        if (store) {
            EXPECT_TRUE(store->select("SELECT COUNT(*) FROM tarvik_records" + where, {},
                                      [&](const records::SqlRow& row) { n = std::stoll(*row[0]); }, error))
                << error;
        }
        return n;
    }

    std::filesystem::path dir;
    std::string url;
    std::string database;
};

INSTANTIATE_TEST_SUITE_P(Engines, LineStore, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST_P(LineStore, PushStoresEachRecordOnceAndKeepsWhatIsNoRecordAside) {
    const auto log = dir / "line.jsonl";
    std::string ids[3] = {records::newRecordId(), records::newRecordId(), records::newRecordId()};
    append(log, recordLine({}, ids[0]) + "\n" + "not json\n" + recordLine({.serial = "SN2"}, ids[1]) + "\n\n" +
                    "{\"schema\":2,\"id\":\"" + ids[2]);  // torn: the station lost power here
    ToolRun run = line({"push", "--db", url, log.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("2 records, 1 lines that are no record kept aside"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("left for later"), std::string::npos) << run.err;
    EXPECT_EQ(count(), 2);

    // The station comes back: tarvik-flash ends the torn line before its next record.
    append(log, "\n" + recordLine({.serial = "SN3"}) + "\n");
    for (int again = 0; again < 2; ++again) {
        run = line({"push", "--db", url, log.string()});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(count(), 3) << "a replay neither loses nor doubles a record";

    // The same records in another file (a copy) are the same records.
    std::filesystem::copy_file(log, dir / "copy.jsonl");
    ASSERT_EQ(line({"push", "--db", url, (dir / "copy.jsonl").string()}).status, 0);
    EXPECT_EQ(count(), 3);

    std::string error;
    auto store = records::openStore(url, {}, error);
    ASSERT_TRUE(store) << error;
    std::map<std::int64_t, std::string> rejects;
    ASSERT_TRUE(store->select("SELECT line_offset, bytes_hex FROM tarvik_rejects ORDER BY line_offset", {},
                              [&](const records::SqlRow& row) { rejects[std::stoll(*row[0])] = *row[1]; }, error));
    const std::string text = readAll(log);
    ASSERT_EQ(rejects.size(), 2u);
    EXPECT_EQ(rejects.begin()->first, static_cast<std::int64_t>(text.find("not json")));
    EXPECT_EQ(rejects.begin()->second, "6e6f74206a736f6e");
    EXPECT_EQ(rejects.rbegin()->first, static_cast<std::int64_t>(text.find("{\"schema\":2,\"id\":\"" + ids[2])));

    // Each row keeps its line byte for byte.
    std::string kept;
    ASSERT_TRUE(store->select("SELECT line FROM tarvik_records WHERE id = $1", {ids[1]},
                              [&](const records::SqlRow& row) { kept = *row[0]; }, error));
    EXPECT_EQ(kept, recordLine({.serial = "SN2"}, ids[1]));
}

TEST_P(LineStore, ARotatedLogStartsACursorOfItsOwn) {
    const auto log = dir / "line.jsonl";
    append(log, recordLine({}) + "\n" + recordLine({}) + "\n");
    ASSERT_EQ(line({"push", "--db", url, log.string()}).status, 0);
    append(log, recordLine({}) + "\n");
    // Rotation: the file is renamed away (with a record the database has not seen yet) and a
    // new one begins under the old name, shorter than the cursor of the old one.
    std::filesystem::rename(log, dir / "line.jsonl.1");
    append(log, recordLine({}) + "\n");
    ASSERT_EQ(line({"push", "--db", url, log.string()}).status, 0);
    EXPECT_EQ(count(), 3);
    ASSERT_EQ(line({"push", "--db", url, (dir / "line.jsonl.1").string(), log.string()}).status, 0);
    EXPECT_EQ(count(), 4);
}

TEST_P(LineStore, VersionOneRecordsTakeTheStationGivenAndAStableId) {
    const auto log = dir / "old.jsonl";
    const std::string first = recordLine({.version1 = true});
    append(log, first + "\n" + recordLine({.serial = "SN9", .version1 = true}) + "\n");
    ASSERT_EQ(line({"push", "--db", url, "--station", "bench 3", log.string()}).status, 0);
    ASSERT_EQ(line({"push", "--db", url, "--station", "bench 3", (dir / "old.jsonl").string()}).status, 0);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(count(" WHERE station = 'bench 3' AND id = '" + records::legacyRecordId(first) + "'"), 1);
}

// The figures a line manager asks for, against the same attempts counted here.
TEST_P(LineStore, QueryCountsByHourStationReasonPackageAndLocation) {
    const auto log = dir / "line.jsonl";
    std::string text;
    const auto add = [&](Attempt a) { text += recordLine(a) + "\n"; };
    add({.end = "2026-12-14T09:59:59.999Z"});
    add({.end = "2026-12-14T10:00:00.000Z", .result = "failed", .reason = "no answer"});
    add({.station = "st-2", .end = "2026-12-14T10:00:00.000Z", .result = "failed", .reason = "no answer"});
    add({.station = "st-2", .end = "2026-12-14T10:30:00.000Z", .location = "1-1.3", .result = "failed",
         .reason = "refused block"});
    add({.end = "2026-12-14T10:59:59.999Z", .result = "stopped", .reason = "stopped by a signal"});
    add({.end = "2026-12-14T11:00:00.000+01:00", .package = "other.gini"});  // 10:00 UTC
    add({.end = "2026-12-14T10:10:00.000Z", .simulated = true});
    append(log, text);
    ASSERT_EQ(line({"push", "--db", url, log.string()}).status, 0);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--by", "hour", "--json"},
         "{\"key\":\"2026-12-14T09\",\"passed\":1,\"failed\":0,\"stopped\":0,\"yield\":1}\n"
         "{\"key\":\"2026-12-14T10\",\"passed\":1,\"failed\":3,\"stopped\":1,\"yield\":0.25}\n"},
        {{"--by", "hour", "--json", "--simulated"},
         "{\"key\":\"2026-12-14T09\",\"passed\":1,\"failed\":0,\"stopped\":0,\"yield\":1}\n"
         "{\"key\":\"2026-12-14T10\",\"passed\":2,\"failed\":3,\"stopped\":1,\"yield\":0.4}\n"},
        {{"--by", "hour", "--json", "--since", "2026-12-14T10:00:00.000Z", "--until", "2026-12-14T10:59:59.999Z"},
         "{\"key\":\"2026-12-14T10\",\"passed\":1,\"failed\":3,\"stopped\":0,\"yield\":0.25}\n"},
        {{"--by", "hour", "--json", "--until", "2026-12-14T10:00:00Z"},
         "{\"key\":\"2026-12-14T09\",\"passed\":1,\"failed\":0,\"stopped\":0,\"yield\":1}\n"},
        {{"--by", "station", "--csv"},
         "key,passed,failed,stopped,yield\r\n\"st-1\",2,1,1,0.6666666666666666\r\n\"st-2\",0,2,0,0\r\n"},
        {{"--by", "reason", "--csv", "--since", "2026-12-14T10:59:00Z"},
         "key,passed,failed,stopped,yield\r\n\"stopped by a signal\",0,0,1,\r\n"},
        {{"--by", "package", "--json"},
         "{\"key\":\"fw.gini\",\"passed\":1,\"failed\":3,\"stopped\":1,\"yield\":0.25}\n"
         "{\"key\":\"other.gini\",\"passed\":1,\"failed\":0,\"stopped\":0,\"yield\":1}\n"},
        {{"--by", "location", "--json"},
         "{\"key\":\"st-1/1-1.2\",\"passed\":2,\"failed\":1,\"stopped\":1,\"yield\":0.6666666666666666}\n"
         "{\"key\":\"st-2/1-1.2\",\"passed\":0,\"failed\":1,\"stopped\":0,\"yield\":0}\n"
         "{\"key\":\"st-2/1-1.3\",\"passed\":0,\"failed\":1,\"stopped\":0,\"yield\":0}\n"},
        {{"--by", "hour", "--json", "--since", "2027-01-01T00:00:00Z"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"query", "--db", url};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = line(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << c.args[1] << " " << (c.args.size() > 2 ? c.args[2] : "");
    }
    const ToolRun table = line({"query", "--db", url, "--by", "station"});
    EXPECT_EQ(table.out,
              "station  passed  failed stopped   yield\n"
              "st-1          2       1       1   66.7%\n"
              "st-2          0       2       0    0.0%\n");
}

TEST_P(LineStore, FindShowsEveryAttemptAtABoardOldestFirstWithDeviceTextEscaped) {
    const auto a = dir / "a.jsonl";
    const auto b = dir / "b.jsonl";
    const std::string failed = recordLine({.start = "2026-12-14T09:00:00.000Z", .serial = "SN\\u001b[31m7",
                                           .result = "failed", .reason = "bad\\u0007 checksum"});
    const std::string passed = recordLine({.station = "st-2", .start = "2026-12-14T09:05:00.000Z",
                                           .end = "2026-12-14T09:05:01.000Z", .serial = "SN\\u001b[31m7"});
    append(b, passed + "\n");
    append(a, failed + "\n" + recordLine({.serial = "SN8"}) + "\n");
    ASSERT_EQ(line({"push", "--db", url, b.string(), a.string()}).status, 0);

    const ToolRun json = line({"find", "--db", url, "SN\x1b[31m7", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, failed + "\n" + passed + "\n") << "the records as logged, oldest start first";
    const ToolRun text = line({"find", "--db", url, "SN\x1b[31m7"});
    EXPECT_EQ(text.out,
              "2026-12-14T09:00:00.000Z  st-1  1-1.2  failed: bad\\x07 checksum\n"
              "2026-12-14T09:05:00.000Z  st-2  1-1.2  passed\n");
    const ToolRun none = line({"find", "--db", url, "SN\x1b"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "no attempt at SN\\x1b\n");
}

TEST_P(LineStore, TheReportShowsYieldsReasonsAndBoardsAndNothingRaw) {
    const auto log = dir / "line.jsonl";
    std::string text;
    // SN1 failed then passed; SN2 passed at once; SN3 only failed; one device had no serial number.
    text += recordLine({.start = "2026-12-14T09:00:00.000Z", .result = "failed", .reason = "no answer"}) + "\n";
    text += recordLine({.station = "st-2", .start = "2026-12-14T09:10:00.000Z", .end = "2026-12-14T09:10:01.000Z"}) +
            "\n";
    text += recordLine({.serial = "SN2"}) + "\n";
    text += recordLine({.serial = "SN3", .result = "failed", .reason = "<script>alert(1)</script>\\u001b"}) + "\n";
    text += recordLine({.end = "2026-12-14T10:00:00.000Z", .serial = ""}) + "\n";
    append(log, text);
    ASSERT_EQ(line({"push", "--db", url, log.string()}).status, 0);
    const auto page = dir / "line.html";
    const ToolRun run = line({"report", "--db", url, "-o", page.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string html = readAll(page);
    for (const char* part : {"<svg", "Yield per hour", "<h3>st-1</h3>", "<h3>st-2</h3>", "Failure reasons",
                             "3 boards by serial number, 1 passed at their first attempt (first-pass yield 33.3%)",
                             "1 attempts on devices without a serial number (1 passed)",
                             "<tr><td>SN1</td><td>2</td><td>1</td><td>2</td>",
                             "&lt;script&gt;alert(1)&lt;/script&gt;\\x1b", "2026-12-14"}) {
        EXPECT_NE(html.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find('\x1b'), std::string::npos);
    EXPECT_EQ(html.find("https:"), std::string::npos);
}

TEST_P(LineStore, RefusesWrongCommandLinesWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{}, 2, "a command is missing"},
        {{"fly"}, 2, "unknown command fly"},
        {{"query", "--by", "hour"}, 2, "query needs --db URL"},
        {{"query", "--db", url}, 2, "query needs --by"},
        {{"query", "--db", url, "--by", "day"}, 2, "--by must be hour"},
        {{"query", "--db", url, "--by", "hour", "--json", "--csv"}, 2, "not both"},
        {{"query", "--db", url, "--by", "hour", "--since", "yesterday"}, 2, "--since must be a UTC time"},
        {{"push", "--db", url}, 2, "push needs the log files"},
        {{"find", "--db", url}, 2, "find needs one serial number"},
        {{"report", "--db", url}, 2, "report needs -o FILE.html"},
        {{"query", "--db", "mysql://x", "--by", "hour"}, 1, "sqlite:PATH or a postgresql:// URL"},
        {{"query", "--db", "postgresql://u:secret@127.0.0.1/x", "--by", "hour"}, 1, "carries a password"},
        {{"push", "--db", url, (dir / "missing.jsonl").string()}, 1, "missing.jsonl: No such file"},
    };
    for (const Case& c : cases) {
        const ToolRun run = line(c.args);
        EXPECT_EQ(run.status, c.status) << c.says << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("secret"), std::string::npos);
    }
}

// Two stations shipping to one store at the same moment.
TEST_P(LineStore, TwoStationsPushAtOnce) {
    const auto a = dir / "a.jsonl";
    const auto b = dir / "b.jsonl";
    std::string ta;
    std::string tb;
    for (int i = 0; i < 3000; ++i) {
        ta += recordLine({.station = "st-a", .serial = "A" + std::to_string(i)}) + "\n";
        tb += recordLine({.station = "st-b", .serial = "B" + std::to_string(i)}) + "\n";
    }
    append(a, ta);
    append(b, tb);
    ToolRun runs[2];
    std::thread first([&] { runs[0] = line({"push", "--db", url, a.string()}); });
    std::thread second([&] { runs[1] = line({"push", "--db", url, b.string()}); });
    first.join();
    second.join();
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    EXPECT_EQ(count(), 6000);
    EXPECT_EQ(count(" WHERE station = 'st-b'"), 3000);
}

// The server goes away in every way it can; the log keeps the records, and once the server is
// back every record is there exactly once.
TEST(LinePostgres, EveryRecordArrivesOnceThroughEachOutage) {
    PostgresServer& pg = server();
    if (!pg.unavailable().empty()) {
        GTEST_SKIP() << pg.unavailable();
    }
    char pattern[] = "/tmp/tarvik-outage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const auto log = dir / "line.jsonl";
    ASSERT_TRUE(pg.sql("CREATE DATABASE outages", "postgres"));
    const std::string url = pg.url("outages");
    const records::StoreOptions shortTimeout{std::chrono::seconds(2)};
    std::size_t written = 0;
    const auto write = [&](int n) {
        for (int i = 0; i < n; ++i, ++written) {
            append(log, recordLine({.serial = "SN" + std::to_string(written)}) + "\n");
        }
    };
    const auto push = [&](std::string& error) {
        auto store = records::openStore(url, shortTimeout, error);
        records::IngestCounts counts;
        return store && records::ingestLogFile(*store, log, "st", counts, error);
    };
    const auto stored = [&] {
        std::string error;
        auto store = records::openStore(url, {}, error);
        std::int64_t n = -1;
        if (store) {
            store->select("SELECT COUNT(DISTINCT id) + 1000000 * (COUNT(*) - COUNT(DISTINCT id)) FROM tarvik_records",
                          {}, [&](const records::SqlRow& row) { n = std::stoll(*row[0]); }, error);
        }
        return n;
    };
    struct Outage {
        const char* name;
        std::function<bool()> begin;
        std::function<bool()> end;
    };
    const Outage outages[] = {
        {"stopped fast", [&] { return pg.stop("fast"); }, [&] { return pg.start(); }},
        {"stopped immediately", [&] { return pg.stop("immediate"); }, [&] { return pg.start(); }},
        {"killed", [&] { return pg.signal(SIGKILL); }, [&] {
             // The killed postmaster's backends leave when they notice; until then its shared
             // memory is in use and a new server refuses to start.
             for (int attempt = 0; attempt < 40; ++attempt) {
                 if (pg.start()) {
                     return true;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(250));
             }
             return false;
         }},
        {"paused", [&] { return pg.signal(SIGSTOP); }, [&] { return pg.signal(SIGCONT); }},
        {"wrong password", [&] { pg.usePassword("wrong"); return true; },
         [&] { pg.usePassword("line-secret"); return true; }},
        {"database missing", [&] { return pg.sql("DROP DATABASE outages WITH (FORCE)", "postgres"); },
         [&] { return pg.sql("CREATE DATABASE outages", "postgres"); }},
        {"table missing", [&] { return pg.sql("DROP TABLE tarvik_records", "outages"); }, [] { return true; }},
    };
    std::string error;
    write(5);
    ASSERT_TRUE(push(error)) << error;
    for (const Outage& outage : outages) {
        SCOPED_TRACE(outage.name);
        ASSERT_TRUE(outage.begin());
        write(3);
        const auto began = std::chrono::steady_clock::now();
        const bool pushed = push(error);
        // Each outage but the dropped table keeps the records out until it ends; none hangs.
        if (std::string(outage.name) != "table missing") {
            EXPECT_FALSE(pushed);
            EXPECT_FALSE(error.empty());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << "a hang guard only";
        ASSERT_TRUE(outage.end());
        write(2);
        ASSERT_TRUE(push(error)) << error;
        EXPECT_EQ(stored(), static_cast<std::int64_t>(written));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::testing
