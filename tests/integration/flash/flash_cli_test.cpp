// tarvik-flash as a user or a script runs it: a child process on the simulated devices, judged by
// its exit status and what it prints.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonObject>
#include <QRegularExpression>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flash_fixture.h"

namespace tarvik::testing {
namespace {

// The key file's package key as its hex text: none of it may ever be printed.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e8f";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps, in order, only the events whose "event" field is "result". The tests read their count and
// ok flags as a run's outcomes.
std::vector<QJsonObject> results(const std::vector<QJsonObject>& events) {
    std::vector<QJsonObject> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [](const QJsonObject& event) { return event["event"].toString() == "result"; });
    return out;
}

class FlashCli : public ::testing::Test {
protected:
    // Builds one HID package and one serial package in the temporary directory before each test.
    // Their paths are the positional PACKAGE argument throughout.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        auto hidPackage = makePackage(dir, "hid", kHid);
        auto serialPackage = makePackage(dir, "serial", kSerial);
        ASSERT_TRUE(hidPackage && serialPackage);
        // Kept as strings because each is passed as a command-line argument.
        hid = hidPackage->string();
        serial = serialPackage->string();
    }

    TempDir dir;
    std::string hid;
    std::string serial;
};

// A single HID upgrade without a terminal. The summary line quotes the package title and names the
// link, the ids and the image size of 3008 bytes. The success line names the device location,
// serial number and node.
TEST_F(FlashCli, UpgradesAnHidDeviceAndSaysSo) {
    const ChildResult run = runFlash(dir, {hid});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "\"hid\": USB HID 1234:5678, 3008 bytes")) << run.err;
    EXPECT_TRUE(contains(run.err, "waiting for a device")) << run.err;
    EXPECT_TRUE(contains(run.err, "upgrade 1 succeeded; device at 1-1.1, serial number SIM1, sim/hid")) << run.err;
    // Without a terminal there is no bar, and stdout is kept for --json.
    EXPECT_FALSE(contains(run.err, "\r"));
    EXPECT_EQ(run.out, "");
}

// Runs the same checks over both links: every stdout line parses as JSON, the progress percentages
// rise strictly to 100, and the last event is the result.
TEST_F(FlashCli, JsonLinesParseAndEndInTheResult) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", hid}, std::vector<std::string>{"--json", serial, "--port", "sim1"}}) {
        // args[1] is the package because --json comes first; only the HID package adds a leading
        // waiting event.
        const bool hidLink = args[1] == hid;
        const ChildResult run = runFlash(dir, args);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0) << run.err;
        // With --json stderr holds only the one line that says the devices are simulated.
        EXPECT_EQ(run.err, "tarvik-flash: TARVIK_PLATFORM=sim: simulated devices, no hardware is upgraded\n");
        const auto events = jsonLines(run.out);
        ASSERT_TRUE(events) << run.out;
        // With at least three events, a serial run has two progress events before its result, and
        // a HID run has one after waiting.
        ASSERT_GE(events->size(), 3u);
        // Over HID the tool first waits for the device's boot loader, and says so before anything
        // else: a script plugs its device in on this line. A serial run waits for no device.
        std::size_t first = 0;
        if (hidLink) {
            EXPECT_EQ(events->front(), (QJsonObject{{"event", "waiting"}})) << run.out;
            first = 1;
        }
        // Only changes are printed: the percentages rise strictly and end at 100.
        int last = 0;
        // Every event between the optional waiting event and the final result must be progress; i
        // + 1 < size leaves the result out. last starts at 0, so a first percent of 0 fails
        // EXPECT_GT.
        for (std::size_t i = first; i + 1 < events->size(); ++i) {
            const QJsonObject& event = (*events)[i];
            ASSERT_EQ(event["event"].toString(), "progress");
            const int percent = event["percent"].toInt(-1);
            EXPECT_GT(percent, last);
            last = percent;
        }
        EXPECT_EQ(last, 100);
        EXPECT_EQ(events->back(), (QJsonObject{{"event", "result"}, {"ok", true}}));
    }
}

// Each simulated fault must make the tool exit 1 and give the same value and reason in its text
// line and in its --json result.
TEST_F(FlashCli, AFailureExitsOneWithItsValueAndReason) {
    struct Case {
        bool hidLink;
        std::string fault;
        int value;
        std::string reason;
    };
    // HID reports each fault by its own value. The serial rows expect refused and wrong-answer
    // alike to surface as value 2 after three sendings of a frame.
    const std::vector<Case> cases{
        {true, "wrong-answer", 1, "device refused the handshake"},
        {true, "refused", 2, "device refused a segment"},
        {true, "wrong-sum", 4, "device's data sum does not match"},
        {false, "refused", 2, "no valid answer after 3 sendings of a frame"},
        {false, "wrong-answer", 2, "no valid answer after 3 sendings of a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault + (c.hidLink ? " over HID" : " over serial"));
        std::vector<std::string> args = c.hidLink ? std::vector<std::string>{hid}
                                                  : std::vector<std::string>{serial, "--port", "sim1"};
        // The fault reaches the tool through its environment, so each run is a fresh process with
        // its own simulated device.
        const ChildResult text = runFlash(dir, args, {{"TARVIK_SIM_FAULT", c.fault}});
        EXPECT_EQ(text.status, 1);
        EXPECT_TRUE(contains(text.err, "upgrade 1 failed: " + c.reason + " (value " + std::to_string(c.value) + "); device at "))
            << text.err;

        // The same arguments, with --json appended last, must report the failure as the final
        // result object instead of as text.
        args.push_back("--json");
        const ChildResult json = runFlash(dir, args, {{"TARVIK_SIM_FAULT", c.fault}});
        EXPECT_EQ(json.status, 1);
        const auto events = jsonLines(json.out);
        ASSERT_TRUE(events && !events->empty()) << json.out;
        EXPECT_EQ(events->back(), (QJsonObject{{"event", "result"},
                                               {"ok", false},
                                               {"value", c.value},
                                               {"reason", QString::fromStdString(c.reason)}}));
    }
}

// Repeat runs until --count upgrades succeed. The ok flags of the result events, in order, are
// compared with each case's expected outcomes.
TEST_F(FlashCli, RepeatStopsAfterTheCountedSuccesses) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::vector<bool> outcomes;
    };
    const std::vector<Case> cases{
        // Three devices on the line, upgraded one after another as their boot loaders come up.
        {"hid", {hid, "--repeat", "--count", "3", "--json"}, {{"TARVIK_SIM_DEVICES", "3"}}, {true, true, true}},
        {"serial", {serial, "--port", "sim1", "--repeat", "--count", "3", "--delay", "0", "--json"}, {},
         {true, true, true}},
        // A failure does not end a Repeat series and does not count: the device loses its first
        // three handshakes only.
        {"serial after a failure",
         {serial, "--port", "sim1", "--repeat", "--count", "2", "--delay", "0", "--json"},
         {{"TARVIK_SIM_FAULT", "no-answer"}},
         {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult run = runFlash(dir, c.args, c.environment);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto events = jsonLines(run.out);
        ASSERT_TRUE(events) << run.out;
        std::vector<bool> outcomes;
        // Only result events count; waiting and progress events are skipped.
        for (const QJsonObject& result : results(*events)) {
            outcomes.push_back(result["ok"].toBool());
        }
        // In the failure case three results arrive for a count of 2: the failed first attempt is
        // reported but not counted.
        EXPECT_EQ(outcomes, c.outcomes);
    }

    // Without --json, the text shows the second upgrade's line and a closing summary. Only the
    // "0:0" start of its time is matched, so the rest may vary.
    const ChildResult text = runFlash(dir, {hid, "--repeat", "--count", "2"}, {{"TARVIK_SIM_DEVICES", "2"}});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(contains(text.err, "\nupgrade 2 succeeded; device at 1-1.")) << text.err;
    EXPECT_TRUE(contains(text.err, "\n2 upgrades succeeded, 0 failed in 0:0")) << text.err;
}

TEST_F(FlashCli, AWaitThatRunsOutExitsOne) {
    // The device never comes up in its boot loader: over HID it ignores EnterBoot, over the serial
    // link it never answers the wake bytes.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{hid, "--wait", "1"}, "tarvik-flash: no upgrade began within 1 s\n"},
        {{serial, "--port", "sim1", "--wait", "1"}, "tarvik-flash: no upgrade began on the serial port sim1 within 1 s\n"},
    };
    for (const auto& [args, message] : cases) {
        // The no-boot-loader fault keeps every attempt waiting, so only the --wait limit of 1 s
        // can end the run, well before kChildDeadline.
        const ChildResult run = runFlash(dir, args, {{"TARVIK_SIM_FAULT", "no-boot-loader"}});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, message)) << run.err;
    }
    // Between the runs of a Repeat series the wait starts afresh for each device.
    const ChildResult repeat = runFlash(dir, {hid, "--repeat", "--wait", "1", "--json"});
    EXPECT_EQ(repeat.status, 1);
    const auto events = jsonLines(repeat.out);
    ASSERT_TRUE(events);
    ASSERT_EQ(results(*events).size(), 1u);
    EXPECT_TRUE(results(*events)[0]["ok"].toBool());
}

// The signal is sent only once stderr shows that the run has reached the named stage. 130 is then
// the tool's own exit code, since finish() would report a death by SIGTERM (15) as 143.
TEST_F(FlashCli, ASignalStopsTheRunAndExits130) {
    struct Case {
        std::vector<std::string> args;
        std::string startedWhen;
        int signal;
    };
    const std::vector<Case> cases{
        {{hid}, "waiting for a device", SIGINT},
        {{serial, "--port", "sim1"}, "upgrading through sim1", SIGTERM},
    };
    for (const Case& c : cases) {
        // The no-boot-loader fault keeps the run going until the signal comes.
        Child child(flashCommand(c.args), flashOptions(dir, {{"TARVIK_SIM_FAULT", "no-boot-loader"}}));
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.waitForError([&](const std::string& err) { return contains(err, c.startedWhen); }));
        child.signal(c.signal);
        const ChildResult run = child.finish();
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 130);
        EXPECT_TRUE(contains(run.err, "interrupted: the upgrade is stopped\n")) << run.err;
    }
}

// Each malformed command line must exit 2, with nothing on stdout and with stderr starting
// "tarvik-flash: " plus the message, in at most two lines.
TEST_F(FlashCli, AWrongCommandLineExitsTwoWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Covers unknown and malformed options, repeated or conflicting ones, values out of range, and
    // options that do not fit the package's link.
    const std::vector<Case> cases{
        {{"--bogus"}, "unknown option --bogus"},
        {{"--key"}, "--key needs a value"},
        {{"--json=yes", hid}, "--json takes no value"},
        {{"--json", "--json", hid}, "--json is given twice"},
        {{hid, hid}, "only one PACKAGE can be given"},
        {{"--speed", "12345", serial},
         "--speed must be one of 1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600, 115200, 460800, 750000, "
         "1000000"},
        {{"--count", "3", hid}, "--count needs --repeat"},
        {{"--repeat", "--count", "0", hid}, "--count must be a whole number from 1"},
        {{"--delay", "5", serial, "--port", "sim1"}, "--delay needs --repeat"},
        {{"--wait", "soon", hid}, "--wait must be a whole number of seconds"},
        {{"--list", "--repeat", hid}, "--list upgrades nothing"},
        {{hid, "--port", "sim1"}, "--port, --speed and --delay are for serial packages; this one is for USB HID"},
        {{serial}, "a serial package needs --port PORT (see --list)"},
        {{serial, "--port", "/dev/pts/a:b"}, "--port /dev/pts/a:b: a port path cannot hold ':'"},
    };
    for (const Case& c : cases) {
        const ChildResult run = runFlash(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        const std::vector<std::string> errLines = lines(run.err);
        ASSERT_FALSE(errLines.empty()) << c.message;
        // starts_with leaves room for more text after the message on the first line.
        EXPECT_TRUE(errLines[0].starts_with("tarvik-flash: " + c.message)) << errLines[0];
        // A wrong option also points at the help; a wrong fit to the package does not need to.
        EXPECT_LE(errLines.size(), 2u) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // --help is the one call here that succeeds, and its usage goes to stdout.
    const ChildResult help = runFlash(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: tarvik-flash [options] [PACKAGE]\n"));
}

TEST_F(FlashCli, ABadPackageOrKeyExitsTwoWithOneLine) {
    // garbage.key has a short package key, garbage.gini holds firmware() bytes instead of a built
    // package, and other.key carries values the packages were not built with.
    writeFile(dir / "garbage.key", "package-key = 0011\n");
    writeFile(dir / "garbage.gini", firmware(600, 7));
    writeFile(dir / "other.key",
              "package-key = ffeeddccbbaa99887766554433221100\ntail-mask = Oth\nhandshake-multiplier = 3\n"
              "handshake-addend = 4\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--key", (dir / "missing.key").string(), hid}, "key file " + (dir / "missing.key").string() + " not found"},
        {{"--key", (dir / "garbage.key").string(), hid}, "key file " + (dir / "garbage.key").string()},
        {{(dir / "missing.gini").string()}, "package " + (dir / "missing.gini").string()},
        {{(dir / "garbage.gini").string()}, "package " + (dir / "garbage.gini").string()},
        // Another installation's key deciphers the package into noise.
        {{"--key", (dir / "other.key").string(), hid}, "package " + hid},
        // No package was built beside the program.
        {{}, "no package"},
    };
    // Messages are matched as prefixes, because the reason after each path may vary. Each refusal
    // must also be one line.
    for (const Case& c : cases) {
        const ChildResult run = runFlash(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_TRUE(run.err.starts_with("tarvik-flash: " + c.message)) << run.err;
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        // The package key's hex text may appear on neither stream, even in an error about the key
        // file.
        EXPECT_FALSE(contains(run.err + run.out, kKeyHex));
    }
}

// A password package opens only with its password, given from a file or typed on a terminal. Since
// right.txt succeeds, the trailing CR LF of a password file is not part of the password.
TEST_F(FlashCli, APasswordPackageNeedsItsPassword) {
    const auto locked = makePackage(dir, "locked", kHid, {"--password", "Geheim 密码"});
    ASSERT_TRUE(locked);
    writeFile(dir / "right.txt", "Geheim 密码\r\n");
    // wrong.txt differs from the password only in the case of its first letter, so the comparison
    // must be case-sensitive.
    writeFile(dir / "wrong.txt", "geheim 密码\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--password-file", (dir / "right.txt").string(), locked->string()}, 0, ""},
        {{"--password-file", (dir / "wrong.txt").string(), locked->string()}, 2, "tarvik-flash: wrong password\n"},
        {{"--password-file", (dir / "none.txt").string(), locked->string()}, 2,
         "tarvik-flash: password file " + (dir / "none.txt").string() + " not found\n"},
        // No terminal to ask on.
        {{locked->string()}, 2, "tarvik-flash: the package asks for a password: give it with --password-file FILE\n"},
    };
    for (const Case& c : cases) {
        const ChildResult run = runFlash(dir, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (!c.message.empty()) {
            EXPECT_EQ(run.err, c.message);
        }
        // "Geheim" is in both the right input and the wrong input, so no part of a typed or read
        // password may be printed on either stream.
        EXPECT_FALSE(contains(run.err + run.out, "Geheim"));
    }
    // Listing upgrades nothing and needs no password.
    EXPECT_EQ(runFlash(dir, {"--list", locked->string()}).status, 0);

    // On a terminal it is asked for, and what is typed is not shown.
    for (const auto& [typed, status] : std::vector<std::pair<std::string, int>>{{"Geheim 密码\n", 0}, {"Geheim\n", 2}}) {
        // The input terminal replaces the input pipe, so the tool has a terminal to ask on.
        ChildOptions options = flashOptions(dir, {});
        options.inputOnTerminal = true;
        Child child(flashCommand({locked->string()}), options);
        ASSERT_TRUE(child.started());
        // Typing waits for the prompt on stderr, so the text arrives when the tool asks for it.
        ASSERT_TRUE(child.waitForError([](const std::string& err) { return contains(err, "Password: "); }));
        child.type(typed);
        const ChildResult run = child.finish();
        EXPECT_EQ(run.status, status) << run.err;
        // The terminal's echo, read from its master side, must not hold the typed text either.
        EXPECT_FALSE(contains(child.shownOnInputTerminal() + run.err, "Geheim"));
    }
}

// The count in the settings file changes only with --count-in-settings and only after a success;
// the other keys keep their lines.
TEST_F(FlashCli, CountsInTheWindowsSettingsOnlyWhenAsked) {
    const auto settings = dir / "config" / "应用程序向导生成的本地应用程序" / "tarvik.ini";
    std::filesystem::create_directories(settings.parent_path());
    const std::string before = "[TarvikInfo]\nAUTOTIME=7\nCOMNAME=USB-SERIAL CH340 (ttyUSB0)\nDOWNCNT=41\nlanguageType=1\n";
    writeFile(settings, before);

    EXPECT_EQ(runFlash(dir, {hid}).status, 0);
    EXPECT_EQ(readFile(settings), before);

    // One successful upgrade raises DOWNCNT by one, from 41 to 42.
    EXPECT_EQ(runFlash(dir, {hid, "--count-in-settings"}).status, 0);
    const std::string after = readFile(settings);
    EXPECT_TRUE(contains(after, "DOWNCNT=42\n")) << after;
    for (const std::string kept : {"AUTOTIME=7\n", "COMNAME=USB-SERIAL CH340 (ttyUSB0)\n", "languageType=1\n"}) {
        EXPECT_TRUE(contains(after, kept)) << after;
    }
    // A failure counts nothing.
    EXPECT_EQ(runFlash(dir, {hid, "--count-in-settings"}, {{"TARVIK_SIM_FAULT", "wrong-sum"}}).status, 1);
    // Still 42 after the wrong-sum failure.
    EXPECT_TRUE(contains(readFile(settings), "DOWNCNT=42\n"));

    // A settings file that cannot be written fails the count, not the upgrade, and says so.
    std::filesystem::remove(settings);
    // A directory in the file's place makes the write fail. The upgrade itself must still exit 0,
    // with a warning on stderr.
    std::filesystem::create_directory(settings);
    const ChildResult blocked = runFlash(dir, {hid, "--count-in-settings"});
    EXPECT_EQ(blocked.status, 0);
    EXPECT_TRUE(contains(blocked.err, "upgrade counter could not be stored")) << blocked.err;
}

// Two simulated devices in application mode give seven lines: three headings, two device lines,
// "(none)" for the boot loaders, and the one simulated serial port.
TEST_F(FlashCli, ListsTheDevicesItWouldUpgrade) {
    const ChildResult text = runFlash(dir, {"--list", hid}, {{"TARVIK_SIM_DEVICES", "2"}});
    EXPECT_EQ(text.status, 0);
    const std::vector<std::string> listed = lines(text.out);
    ASSERT_EQ(listed.size(), 7u) << text.out;
    EXPECT_EQ(listed[0], "HID devices in application mode (1234:5678):");
    EXPECT_TRUE(contains(listed[1], "vid_1234&pid_5678&mi_00&col02"));
    EXPECT_TRUE(contains(listed[2], "vid_1234&pid_5678&mi_00&col02"));
    EXPECT_EQ(listed[3], "HID boot loaders (5566:0009):");
    EXPECT_EQ(listed[4], "  (none)");
    EXPECT_EQ(listed[5], "Serial ports:");
    EXPECT_EQ(listed[6], "  Simulated Port (sim1)");

    // With --json each listed device is one JSON line; for the serial package the test expects
    // only the serial port.
    const ChildResult json = runFlash(dir, {"--list", "--json", serial});
    EXPECT_EQ(json.status, 0);
    const auto events = jsonLines(json.out);
    ASSERT_TRUE(events) << json.out;
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front(),
              (QJsonObject{{"event", "device"}, {"link", "serial"}, {"port", "Simulated Port (sim1)"}}));
}

// With stderr on a terminal the tool redraws a bar of # signs after \r up to 100%, shows the time
// left, and clears the bar before the result line.
TEST_F(FlashCli, DrawsAProgressBarOnATerminal) {
    ChildOptions options;
    options.errorOnTerminal = true;
    const ChildResult run = runFlash(dir, {serial, "--port", "sim1"}, {}, options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "\r[##############################] 100%")) << run.err;
    EXPECT_TRUE(contains(run.err, " left")) << run.err;
    // The bar is wiped before the result's line.
    EXPECT_TRUE(contains(run.err, "\rupgrade 1 succeeded")) << run.err;
}

// --json results and --log records of one run, by the location of their device.
struct ParallelRun {
    ChildResult run;
    // Keyed by the "location" field; a later event for the same location replaces an earlier one.
    std::map<std::string, QJsonObject> results;
    std::map<std::string, QJsonObject> records;
    // The raw log text, kept for counting lines and for failure messages.
    std::string log;
};

// Runs the tool with --json and a --log file, then indexes the result events and the log records
// by device location. The log is removed first, so records from an earlier run in the same
// directory are not counted.
ParallelRun runParallel(const TempDir& dir, std::vector<std::string> args,
                        std::map<std::string, std::string> environment) {
    ParallelRun out;
    const auto logPath = dir / "line.jsonl";
    std::filesystem::remove(logPath);
    args.insert(args.end(), {"--json", "--log", logPath.string()});
    out.run = runFlash(dir, args, environment);
    // Unparsable output leaves the maps empty, which the callers' size checks then catch.
    if (const auto events = jsonLines(out.run.out)) {
        for (const QJsonObject& result : results(*events)) {
            out.results[result["location"].toString().toStdString()] = result;
        }
    }
    out.log = readFile(logPath);
    if (const auto records = jsonLines(out.log)) {
        for (const QJsonObject& record : *records) {
            out.records[record["location"].toString().toStdString()] = record;
        }
    }
    return out;
}

TEST_F(FlashCli, ParallelSlotsEndWithEachDevicesOwnResultAndRecord) {
    // Four devices at once: one refuses a segment, one is pulled out in the middle, two succeed.
    const ParallelRun hidRun = runParallel(dir, {hid, "--parallel", "4"},
                                           {{"TARVIK_SIM_DEVICES", "4"}, {"TARVIK_SIM_FAULT", "refused,unplug,none,none"}});
    ASSERT_FALSE(hidRun.run.timedOut);
    EXPECT_EQ(hidRun.run.status, 1) << hidRun.run.err;
    // The devices sit at 1-1.1 to 1-1.4 in the order of the comma-separated faults, so the first
    // (refused) and the second (unplug) fail.
    const std::map<std::string, bool> expected{{"1-1.1", false}, {"1-1.2", false}, {"1-1.3", true}, {"1-1.4", true}};
    ASSERT_EQ(hidRun.results.size(), 4u) << hidRun.run.out;
    ASSERT_EQ(hidRun.records.size(), 4u) << hidRun.log;
    // Slots are gathered rather than checked one by one, since a slot freed by a fast failure may
    // take another device.
    std::set<int> slotsUsed;
    for (const auto& [location, ok] : expected) {
        SCOPED_TRACE(location);
        const QJsonObject& result = hidRun.results.at(location);
        const QJsonObject& record = hidRun.records.at(location);
        EXPECT_EQ(result["ok"].toBool(), ok);
        slotsUsed.insert(result["slot"].toInt());
        EXPECT_EQ(record["result"].toString(), ok ? "passed" : "failed");
        EXPECT_EQ(record["serialNumber"].toString(), result["serialNumber"].toString());
        EXPECT_TRUE(record["node"].toString().startsWith("sim/hid"));
        EXPECT_EQ(record["link"].toString(), "hid");
        EXPECT_EQ(record["package"].toString(), "hid.gini");
        EXPECT_EQ(record["sha256"].toString().size(), 64);
        EXPECT_EQ(record["imageSize"].toInt(), 3008);
        // Only a successful run wrote the whole 3008-byte image; a failed one must report a
        // different count.
        EXPECT_EQ(record["bytesWritten"].toInt() == 3008, ok);
        // Compared as text, so start and end must share a format whose text order matches time
        // order.
        EXPECT_LE(record["start"].toString(), record["end"].toString());
    }
    // A slot whose device failed fast may take the next one: the slots are 1 to 4, at least two in use.
    EXPECT_GE(slotsUsed.size(), 2u);
    EXPECT_GE(*slotsUsed.begin(), 1);
    EXPECT_LE(*slotsUsed.rbegin(), 4);
    // The refused device's record carries value 2 and the reason, as the text and --json failures
    // do.
    EXPECT_EQ(hidRun.records.at("1-1.1")["value"].toInt(), 2);
    EXPECT_EQ(hidRun.records.at("1-1.1")["reason"].toString(), "device refused a segment");

    // Two serial ports at once, each with its own device.
    const ParallelRun serialRun = runParallel(dir, {serial, "--port", "all"},
                                              {{"TARVIK_SIM_PORTS", "2"}, {"TARVIK_SIM_FAULT", "none,refused"}});
    // With --port all each simulated port gets its own run, at locations starting 2-1, and the
    // second port's device refuses.
    ASSERT_FALSE(serialRun.run.timedOut);
    EXPECT_EQ(serialRun.run.status, 1) << serialRun.run.err;
    ASSERT_EQ(serialRun.records.size(), 2u) << serialRun.log;
    EXPECT_EQ(serialRun.records.at("2-1.1")["result"].toString(), "passed");
    EXPECT_EQ(serialRun.records.at("2-1.2")["result"].toString(), "failed");
    // Over serial the node is the port name.
    EXPECT_EQ(serialRun.results.at("2-1.1")["node"].toString(), "sim1");
}

TEST_F(FlashCli, OnlyTakesTheDevicesAtTheGivenLocations) {
    // Three devices and two slots, but --only picks 1-1.2, so only that device may be upgraded.
    const ParallelRun hidRun = runParallel(dir, {hid, "--parallel", "2", "--only", "1-1.2", "--wait", "3"},
                                           {{"TARVIK_SIM_DEVICES", "3"}});
    ASSERT_FALSE(hidRun.run.timedOut);
    EXPECT_EQ(hidRun.run.status, 0) << hidRun.run.err;
    ASSERT_EQ(hidRun.records.size(), 1u) << hidRun.log;
    EXPECT_EQ(hidRun.records.begin()->first, "1-1.2");

    const ParallelRun serialRun =
        runParallel(dir, {serial, "--port", "all", "--only", "2-1.3"}, {{"TARVIK_SIM_PORTS", "3"}});
    EXPECT_EQ(serialRun.run.status, 0) << serialRun.run.err;
    ASSERT_EQ(serialRun.records.size(), 1u) << serialRun.log;
    EXPECT_EQ(serialRun.records.begin()->first, "2-1.3");

    // A single --port that lies outside every --only location is a command-line error, exit 2.
    const ChildResult elsewhere = runFlash(dir, {serial, "--port", "sim1", "--only", "2-1.3"}, {{"TARVIK_SIM_PORTS", "3"}});
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_TRUE(contains(elsewhere.err, "--port sim1 is at none of the --only locations")) << elsewhere.err;
}

TEST_F(FlashCli, EachPortWaitsForItsOwnBootLoader) {
    // The silent port gives up while the series on the other goes on: that port's upgrades keep no
    // other port's wait alive.
    const ParallelRun ports =
        runParallel(dir, {serial, "--port", "all", "--repeat", "--count", "4", "--delay", "0", "--wait", "1"},
                    {{"TARVIK_SIM_PORTS", "2"}, {"TARVIK_SIM_FAULT", "none,no-boot-loader"}});
    ASSERT_FALSE(ports.run.timedOut);
    EXPECT_EQ(ports.run.status, 1) << ports.run.err;
    EXPECT_TRUE(contains(ports.run.err, "no upgrade began on the serial port Simulated Port (sim2) within 1 s"))
        << ports.run.err;
    // Four log lines but one location: all four upgrades ran on the working port, while the silent
    // port logged none.
    EXPECT_EQ(lines(ports.log).size(), 4u) << ports.log;
    EXPECT_EQ(ports.records.size(), 1u) << ports.log;
    EXPECT_EQ(ports.records.begin()->first, "2-1.1");
}

TEST_F(FlashCli, RepeatCountsAcrossSlotsAndStartsNoRunItWouldAbort) {
    // Four devices, two slots and a count of 3 must give exactly three results and three log
    // lines, all passed, so no fourth run was started only to be stopped once the count was
    // reached.
    const ParallelRun run = runParallel(dir, {hid, "--parallel", "2", "--repeat", "--count", "3"},
                                        {{"TARVIK_SIM_DEVICES", "4"}});
    ASSERT_FALSE(run.run.timedOut);
    EXPECT_EQ(run.run.status, 0) << run.run.err;
    EXPECT_EQ(run.results.size(), 3u) << run.run.out;
    EXPECT_EQ(lines(run.log).size(), 3u) << run.log;
    for (const auto& [location, record] : run.records) {
        EXPECT_EQ(record["result"].toString(), "passed") << location;
    }

    // Two ports, each its own series: the count is reached across them.
    const ParallelRun serialRun = runParallel(dir, {serial, "--port", "all", "--repeat", "--count", "2", "--delay", "0"},
                                              {{"TARVIK_SIM_PORTS", "2"}});
    ASSERT_FALSE(serialRun.run.timedOut);
    EXPECT_EQ(serialRun.run.status, 0) << serialRun.run.err;
    // Two ports with a count of 2 give two records in all, not two per port.
    EXPECT_EQ(serialRun.records.size(), 2u) << serialRun.log;
}

TEST_F(FlashCli, ALogThatCannotBeOpenedStopsTheToolAtStart) {
    // The log's directory does not exist, so the tool must exit 2 before it upgrades anything.
    const ChildResult run = runFlash(dir, {hid, "--log", (dir / "no-such-dir" / "line.jsonl").string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, "cannot open the upgrade log")) << run.err;
}

// Files named on the command line are opened only as regular files of their own: nothing waits
// on a FIFO, follows a link, or writes into a file through a second name of it.
TEST_F(FlashCli, AFileThatIsNotARegularFileOfItsOwnExitsTwoAtOnce) {
    // A locked package makes the --password-file case actually read its password file.
    const auto locked = makePackage(dir, "locked", kHid, {"--password", "pw"});
    ASSERT_TRUE(locked);
    const std::string fifo = (dir / "fifo").string();
    // Opening a FIFO for reading blocks until a writer appears; the tool must refuse it instead,
    // which ASSERT_FALSE(timedOut) checks.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A dangling link: writing through it would create elsewhere.jsonl, which the end of the test
    // requires not to exist.
    std::filesystem::create_symlink(dir / "elsewhere.jsonl", dir / "link.jsonl");
    writeFile(dir / "kept.jsonl", "{\"earlier\":true}\n");
    // kept.jsonl gets a second name. Appending through second.jsonl would change kept.jsonl, whose
    // content is checked unchanged at the end.
    std::filesystem::create_hard_link(dir / "kept.jsonl", dir / "second.jsonl");
    const std::string link = (dir / "link.jsonl").string();
    const std::string second = (dir / "second.jsonl").string();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{hid, "--log", fifo}, "cannot open the upgrade log " + fifo + ": is not a regular file"},
        {{hid, "--log", link}, "cannot open the upgrade log " + link + ": is not a regular file"},
        {{hid, "--log", second}, "cannot open the upgrade log " + second + ": has more than one name (a hard link)"},
        {{fifo}, "package " + fifo + " is not a regular file"},
        {{"--key", fifo, hid}, "key file " + fifo + " is not a regular file"},
        {{"--password-file", fifo, locked->string()}, "password file " + fifo + " is not a regular file"},
    };
    for (const auto& c : cases) {
        const ChildResult run = runFlash(dir, c.args);
        ASSERT_FALSE(run.timedOut) << c.message;
        EXPECT_EQ(run.status, 2) << run.err;
        // The whole stderr is compared, so the refusal is one line with nothing more.
        EXPECT_EQ(run.err, "tarvik-flash: " + c.message + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.jsonl"));
    EXPECT_EQ(readFile(dir / "kept.jsonl"), "{\"earlier\":true}\n");
}

// The record names and hashes the package as it was loaded, checked and sent, even when the file
// has changed by the time the record is written.
// The installation's key file names the vendor's public key, so its values open every signed
// package, whatever key file lies beside it: one with another tail mask changes nothing, and a
// package made with another package key does not load.
TEST_F(FlashCli, ASignedInstallationOpensEveryPackageWithItsOwnValues) {
    // Makes a vendor key pair: vendor.secret signs the packages below, and vendor.public goes into
    // the installation key file.
    ASSERT_EQ(runChild({TARVIK_PACK, "keygen", "-o", (dir / "vendor").string()}).status, 0);
    const std::string testKey = readFile(TARVIK_TEST_KEY_FILE);
    writeFile(dir / "installation.key", testKey + "signature-public-key = " + readFile(dir / "vendor.public"));
    std::string otherTailMask = testKey;
    // 15 is the length of "tail-mask = Tst", so only the three mask letters are swapped.
    otherTailMask.replace(otherTailMask.find("tail-mask = Tst"), 15, "tail-mask = Abc");
    const std::string otherPackageKey =
        "package-key = ffeeddccbbaa99887766554433221100\ntail-mask = Oth\nhandshake-multiplier = 3\n"
        "handshake-addend = 4\n";
    writeFile(dir / "other.key", otherPackageKey);
    // 16 bytes of header and 19 of image: 3 past a whole block, where the tail mask applies.
    writeFile(dir / "image.bin", firmware(19, 3));
    const struct {
        const char* what;
        std::string madeWith;
        std::optional<std::string> beside;
        int status;
    } rows[] = {
        {"a key file beside it with the installation's values", TARVIK_TEST_KEY_FILE, testKey, 0},
        {"a key file beside it with another tail mask", TARVIK_TEST_KEY_FILE, otherTailMask, 0},
        {"made with another package key, whose key file lies beside it", (dir / "other.key").string(),
         otherPackageKey, 2},
        {"no key file beside it", TARVIK_TEST_KEY_FILE, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets an empty downloads directory, so no key file from an earlier row lies
        // beside its package.
        std::filesystem::remove_all(dir / "downloads");
        std::filesystem::create_directory(dir / "downloads");
        const std::string package = (dir / "downloads" / "fw.gini").string();
        const ChildResult built = runChild({TARVIK_PACK, "build", "--key", row.madeWith, "-o", package, "--title", "t",
                                            "--hid", "1234:5678", "--align", "1", "--signing-key",
                                            (dir / "vendor.secret").string(), "0x0800:" + (dir / "image.bin").string()});
        ASSERT_EQ(built.status, 0) << built.err;
        // The built file too must end 3 bytes past a multiple of 8, so its last block is partial.
        ASSERT_EQ(readFile(package).size() % 8, 3u);
        if (row.beside) {
            // Written only for rows that have one; the last row shows that no key file beside the
            // package is needed.
            writeFile(dir / "downloads" / "tarvik.key", *row.beside);
        }
        // The installation's key file is named explicitly and --list only loads the package, so
        // the status tells whether the package opened with the installation's values.
        const ChildResult run = runFlash(dir, {"--key", (dir / "installation.key").string(), "--list", package});
        EXPECT_EQ(run.status, row.status) << run.err;
        if (row.status != 0) {
            EXPECT_TRUE(run.err.starts_with("tarvik-flash: package " + package)) << run.err;
        }
    }
}

// A file name or a package text may hold anything a terminal acts on. Both tools show it escaped
// wherever it appears: in a refusal on stderr, in what they report on stdout and stderr, and as
// text in JSON (on stdout with --json, and in the log).
TEST_F(FlashCli, NamesAreShownEscapedOnEveryStream) {
    struct Case {
        const char* what;
        std::string raw;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"an ESC sequence", "\x1b[2K", "\\x1b[2K"},
        {"CR", "\r", "\\x0d"},
        {"BEL", "\a", "\\x07"},
        {"U+009B", "\xC2\x9B", "\\u009b"},
        {"RLO", "\xE2\x80\xAE", "\\u202e"},
        {"LRI", "\xE2\x81\xA6", "\\u2066"},
        {"U+2028", "\xE2\x80\xA8", "\\u2028"},
        {"an invalid byte", "\xFF", "\\xff"},
        {"a newline", "\n", "\\x0a"},
        {"valid CJK", "\xE5\x9B\xBA\xE4\xBB\xB6", "\xE5\x9B\xBA\xE4\xBB\xB6"},
    };
    writeFile(dir / "image.bin", firmware(64, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The raw bytes sit in the file name itself; shown is the same path with them replaced by
        // their escaped form.
        const std::string name = "fw" + c.raw + "x";
        const std::string package = (dir / (name + ".gini")).string();
        const std::string shown = (dir / ("fw" + c.shown + "x.gini")).string();
        // For a missing package, both tarvik-flash and tarvik-pack must escape the name in the
        // not-found line.
        const ChildResult missing = runFlash(dir, {package});
        EXPECT_EQ(missing.status, 2);
        EXPECT_EQ(missing.err, "tarvik-flash: package " + shown + " not found\n");
        const ChildResult inspectMissing = runChild({TARVIK_PACK, "inspect", "--key", TARVIK_TEST_KEY_FILE, package});
        EXPECT_EQ(inspectMissing.err, "tarvik-pack: package " + shown + " not found\n");

        // --title takes only UTF-8, which an invalid byte is not.
        const bool titled = c.raw != "\xFF";
        std::vector<std::string> build{TARVIK_PACK, "build", "--key", TARVIK_TEST_KEY_FILE, "-o", package, "--hid",
                                       "1234:5678", "0x0800:" + (dir / "image.bin").string()};
        if (titled) {
            build.insert(build.end(), {"--title", name});
        }
        const ChildResult built = runChild(build);
        ASSERT_EQ(built.status, 0) << built.err;
        // Even tarvik-pack's success line on stdout shows the name escaped.
        EXPECT_TRUE(built.out.starts_with("wrote " + shown + ": 1 segment")) << built.out;

        if (titled) {
            const ChildResult inspected = runChild({TARVIK_PACK, "inspect", "--key", TARVIK_TEST_KEY_FILE, package});
            EXPECT_TRUE(inspected.out.starts_with("title           fw" + c.shown + "x\n")) << inspected.out;
            const ChildResult json =
                runChild({TARVIK_PACK, "inspect", "--key", TARVIK_TEST_KEY_FILE, "--json", package});
            const auto objects = jsonLines(json.out);
            ASSERT_TRUE(objects && objects->size() == 1u) << json.out;
            EXPECT_EQ(objects->front()["title"].toString(), QString::fromStdString(name));
            // The JSON title decodes back to the raw name, yet the raw bytes must not appear in
            // the JSON text, except where raw and shown are equal, as for CJK.
            EXPECT_TRUE(c.raw == c.shown || json.out.find(name) == std::string::npos) << json.out;
        }
    }

    // One upgrade, of a package whose file name and title hold every case: tarvik-flash shows the
    // title on stderr and writes the file name into the log's JSON.
    std::string name = "fw";
    std::string title;
    std::string shownTitle;
    // One name holds every case. The title takes all but the invalid byte, which --title would
    // reject.
    for (const Case& c : cases) {
        name += c.raw;
        if (c.raw != "\xFF") {
            title += c.raw;
            shownTitle += c.shown;
        }
    }
    const std::string package = (dir / (name + ".gini")).string();
    ASSERT_EQ(runChild({TARVIK_PACK, "build", "--key", TARVIK_TEST_KEY_FILE, "-o", package, "--hid", "1234:5678",
                        "--title", title, "0x0800:" + (dir / "image.bin").string()})
                  .status,
              0);
    const auto logPath = dir / "line.jsonl";
    const ChildResult run = runFlash(dir, {package, "--log", logPath.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // After the line that says the devices are simulated.
    EXPECT_NE(run.err.find("\n\"" + shownTitle + "\": USB HID 1234:5678"), std::string::npos) << run.err;
    const auto records = jsonLines(readFile(logPath));
    ASSERT_TRUE(records && records->size() == 1u) << readFile(logPath);
    // The log's package field decodes back to the raw file name, while the raw bytes stay out of
    // the log text, so the JSON must escape them.
    EXPECT_EQ(records->front()["package"].toString(), QString::fromUtf8((name + ".gini").c_str()));
    EXPECT_EQ(readFile(logPath).find(name), std::string::npos);
}

TEST_F(FlashCli, TheLogRecordsThePackageThatWasLoaded) {
    const auto locked = makePackage(dir, "locked", kHid, {"--password", "pw"});
    ASSERT_TRUE(locked);
    // The bytes as built, before the file is overwritten below; the logged hash must match these.
    const std::string loaded = readFile(*locked);
    const auto logPath = dir / "line.jsonl";
    ChildOptions options = flashOptions(dir, {});
    options.inputOnTerminal = true;
    Child child(flashCommand({locked->string(), "--log", logPath.string()}), options);
    ASSERT_TRUE(child.started());
    // The package has loaded when the password is asked for.
    ASSERT_TRUE(child.waitForError([](const std::string& err) { return contains(err, "Password: "); }));
    // While the tool waits for the password, the file on disk is replaced by other bytes of the
    // same size. The record must still hash what was loaded.
    writeFile(*locked, firmware(loaded.size(), 99));
    child.type("pw\n");
    const ChildResult run = child.finish();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto records = jsonLines(readFile(logPath));
    ASSERT_TRUE(records && records->size() == 1u) << readFile(logPath);
    const QJsonObject& record = records->front();
    EXPECT_EQ(record["package"].toString(), "locked.gini");
    EXPECT_EQ(record["sha256"].toString().toStdString(),
              QCryptographicHash::hash(QByteArray::fromStdString(loaded), QCryptographicHash::Sha256)
                  .toHex()
                  .toStdString());
}

TEST_F(FlashCli, ASignalStopsEverySlotAndLogsItsState) {
    // The boot loaders never answer the handshake: each run waits for its answer when the signal
    // comes.
    const auto logPath = dir / "line.jsonl";
    // Three slots, three devices, and a fault that leaves every handshake unanswered, so each slot
    // is busy when SIGTERM arrives.
    Child child(flashCommand({hid, "--parallel", "3", "--log", logPath.string()}),
                flashOptions(dir, {{"TARVIK_SIM_DEVICES", "3"}, {"TARVIK_SIM_FAULT", "no-answer"}}));
    ASSERT_TRUE(child.started());
    // All three slots must report upgrading before the signal, so each has a run to log as
    // stopped.
    ASSERT_TRUE(child.waitForError([](const std::string& err) {
        return contains(err, "slot 1: upgrading") && contains(err, "slot 2: upgrading") &&
               contains(err, "slot 3: upgrading");
    }));
    child.signal(SIGTERM);
    const ChildResult run = child.finish();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 130);
    const auto records = jsonLines(readFile(logPath));
    ASSERT_TRUE(records) << readFile(logPath);
    // One record per slot, each stopped with a null value.
    ASSERT_EQ(records->size(), 3u);
    for (const QJsonObject& record : *records) {
        EXPECT_EQ(record["result"].toString(), "stopped");
        EXPECT_TRUE(record["value"].isNull());
    }
}

TEST_F(FlashCli, AKilledSeriesLeavesOnlyWholeLinesInTheLog) {
    const auto logPath = dir / "line.jsonl";
    // An earlier line stays in the log, so the tool must append to it rather than truncate it.
    writeFile(logPath, "{\"earlier\":true}\n");
    Child child(flashCommand({hid, "--parallel", "4", "--repeat", "--log", logPath.string()}),
                flashOptions(dir, {{"TARVIK_SIM_DEVICES", "8"}}));
    ASSERT_TRUE(child.started());
    // The test waits until a third upgrade is reported, then kills the tool with no warning, so it
    // gets no chance to finish a line it is writing.
    ASSERT_TRUE(child.waitForError([](const std::string& err) { return contains(err, "upgrade 3 "); }));
    child.signal(SIGKILL);
    (void)child.finish();
    const std::string text = readFile(logPath);
    ASSERT_FALSE(text.empty());
    // A killed writer must leave no partial last line: the text ends in a newline and every line
    // parses.
    EXPECT_EQ(text.back(), '\n');
    const auto records = jsonLines(text);
    ASSERT_TRUE(records) << text;
    // At least four lines: the earlier one plus the upgrades already reported on stderr.
    EXPECT_GE(records->size(), 4u) << "every reported upgrade was on the disk before its line";
    EXPECT_EQ((*records)[0], (QJsonObject{{"earlier", true}}));
}

// Version 2 of the record: who made it, a unique id, and whether the devices were real.
TEST_F(FlashCli, RecordsNameTheirStationAndSayTheyAreSimulated) {
    const auto logPath = dir / "line.jsonl";
    // The station name holds an ESC sequence ending in BEL; the record must keep it unchanged as
    // JSON text.
    const ChildResult named = runFlash(dir, {hid, "--parallel", "2", "--station", "line 4\x1b]0;x\x07", "--log",
                                             logPath.string()},
                                       {{"TARVIK_SIM_DEVICES", "2"}});
    EXPECT_EQ(named.status, 0) << named.err;
    const ChildResult unnamed = runFlash(dir, {hid, "--log", logPath.string(), "--json"});
    EXPECT_EQ(unnamed.status, 0) << unnamed.err;
    const auto records = jsonLines(readFile(logPath));
    // Two records from the two-slot run and one from the single run, all in the same log.
    ASSERT_TRUE(records && records->size() == 3u) << readFile(logPath);
    std::set<QString> ids;
    for (const QJsonObject& record : *records) {
        EXPECT_EQ(record["schema"].toInt(), 2);
        EXPECT_TRUE(record["simulated"].toBool());
        // The id must be 32 lowercase hex digits, and the set below requires all three to differ.
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(record["id"].toString()).hasMatch());
        ids.insert(record["id"].toString());
    }
    EXPECT_EQ(ids.size(), 3u);
    // Record 0 comes from the named run, and record 2 from the unnamed run appended after it.
    EXPECT_EQ((*records)[0]["station"].toString(), "line 4\x1b]0;x\x07");
    char host[256] = {};
    // One byte is kept free so the name stays null-terminated even if gethostname truncates it.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ((*records)[2]["station"].toString(), QString(host));
    for (const ChildResult* run : {&named, &unnamed}) {
        const std::vector<std::string> errLines = lines(run->err);
        // The simulated-devices warning must appear exactly once per run, even with two slots.
        const auto said = std::count_if(errLines.begin(), errLines.end(), [](const std::string& line) {
            return contains(line, "simulated devices, no hardware is upgraded");
        });
        EXPECT_EQ(said, 1) << run->err;
    }
    EXPECT_TRUE(jsonLines(unnamed.out)) << "--json output stays JSON: the warning goes to stderr";
}

}  // namespace
}  // namespace tarvik::testing
