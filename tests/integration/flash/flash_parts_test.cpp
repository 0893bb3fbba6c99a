// The pieces of tarvik-flash that decide what it prints, tested in-process.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <string>
#include <vector>

#include "base/text.h"
#include "control/run_failure.h"
#include "flash_options.h"
#include "log_file.h"
#include "output_text.h"
#include "progress_meter.h"
#include "sim/demo_devices.h"
#include "slot_display.h"
#include "upgrade_record.h"

namespace tarvik::flash {
namespace {

using namespace std::chrono_literals;

// Mixes the --name=value and --name value forms. After --, the next argument is the package even
// though it starts with dashes. parallel stays at 1 because nothing sets it.
TEST(FlashOptions, ReadsBothOptionFormsAndAPackageAfterTheEndOfOptions) {
    const std::vector<std::string> args{"--port=Simulated Port (sim1)", "--speed", "750000", "--repeat",
                                        "--count=3",                    "--delay", "0",      "--wait=12",
                                        "--json",                       "--",      "--odd name.gini"};
    const ParsedOptions parsed = parseFlashOptions(args);
    // Streaming parsed.error makes a failed parse report the parser's own message.
    ASSERT_TRUE(parsed.options) << parsed.error;
    const FlashOptions& options = *parsed.options;
    EXPECT_EQ(options.ports, std::vector<std::string>{"Simulated Port (sim1)"});
    EXPECT_EQ(options.parallel, 1u);
    EXPECT_EQ(options.speed, 750000u);
    EXPECT_TRUE(options.repeat);
    EXPECT_EQ(options.count, 3u);
    EXPECT_EQ(options.delaySeconds, 0);
    EXPECT_EQ(options.wait, 12s);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.packageFile, "--odd name.gini");
    // No --key was given, so keyFile stays empty.
    EXPECT_FALSE(options.keyFile);
    EXPECT_FALSE(options.countInSettings);
}

TEST(FlashOptions, RefusesNumbersOutsideTheirRange) {
    // Each is a whole option the parser must refuse; the texts of the messages are checked end to
    // end with the program.
    const std::vector<std::vector<std::string>> wrong{
        {"--speed", "115201"},   {"--speed", "+115200"}, {"--speed", "115200 "},
        {"--wait", "1.5"},       {"--wait", "-1"},       {"--wait", "2147483648"},
        {"--repeat", "--delay", "86401"},                {"--repeat", "--count", "4294967296"},
        {"--repeat", "--count", "0x10"},                 {"--port="},
        {"--parallel", "0"},     {"--parallel", "33"},   {"--port", "a", "--port", "a"},
        {"--port", "all", "--port", "ttyUSB0"},          {"--only="},
        {"--log", "x", "--log", "y"},                    {"--list", "--log", "x"},
    };
    for (const auto& args : wrong) {
        const ParsedOptions parsed = parseFlashOptions(args);
        // The first and last argument identify which case was wrongly accepted.
        EXPECT_FALSE(parsed.options) << args.front() << " " << args.back();
        // A refusal must also carry a message, not only an empty result.
        EXPECT_FALSE(parsed.error.empty());
    }
}

TEST(FlashOptions, TakesSeveralPortsAndLocations) {
    // Repeated --port and --only keep their order across both option forms. 32 is accepted for
    // --parallel, while 33 is refused in the test above.
    const std::vector<std::string> args{"--port", "ttyUSB0", "--port=/dev/ttyUSB1", "--only", "1-1.4.2",
                                        "--only=1-1.4.3", "--log", "line.jsonl", "--parallel", "32"};
    const ParsedOptions parsed = parseFlashOptions(args);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->ports, (std::vector<std::string>{"ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(parsed.options->only, (std::vector<std::string>{"1-1.4.2", "1-1.4.3"}));
    EXPECT_EQ(parsed.options->logFile, "line.jsonl");
    EXPECT_EQ(parsed.options->parallel, 32u);
}

TEST(UpgradeLog, ARecordIsOneParsableLineWithEveryField) {
    UpgradeRecord record;
    // A fixed day plus 42 ms, so the millisecond part of both formatted timestamps is checked.
    record.start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 14h + 5min + 9s + 42ms;
    record.end = record.start + 1500ms;
    // Quotes in the name and a newline in the serial number test escaping; the record must still
    // come out as one line.
    record.packageName = "line \"7\".gini";
    record.packageSha256 = std::string(64, 'a');
    record.imageSize = 3008;
    record.imageChecksum = 0xBEEF;
    // hidLink false is what makes the link field read "serial".
    record.hidLink = false;
    record.device = {"1-1.4.2", "A1\nB2", "/dev/ttyUSB0", "1:7", "188:0"};
    record.result = "failed";
    record.value = 2;
    record.reason = "no valid answer after 3 sendings of a frame";
    record.bytesWritten = 1504;
    record.id = std::string(32, 'f');
    // The station holds an escape sequence. It must come back intact after parsing, while the raw
    // ESC byte never appears in the line.
    record.station = "line\x1b[2J 3";
    const std::string line = upgradeRecordJson(record);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    QJsonParseError error{};
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_EQ(object["start"].toString(), "2026-12-14T14:05:09.042Z");
    EXPECT_EQ(object["end"].toString(), "2026-12-14T14:05:10.542Z");
    // seconds is end minus start: 1500 ms gives 1.5.
    EXPECT_DOUBLE_EQ(object["seconds"].toDouble(), 1.5);
    EXPECT_EQ(object["package"].toString(), "line \"7\".gini");
    EXPECT_EQ(object["checksum"].toInt(), 0xBEEF);
    EXPECT_EQ(object["link"].toString(), "serial");
    EXPECT_EQ(object["serialNumber"].toString(), "A1\nB2");
    EXPECT_EQ(object["value"].toInt(), 2);
    EXPECT_EQ(object["bytesWritten"].toInt(), 1504);
    EXPECT_EQ(object["schema"].toInt(), 2);
    EXPECT_EQ(object["id"].toString().toStdString(), std::string(32, 'f'));
    EXPECT_EQ(object["station"].toString(), "line\x1b[2J 3");
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "the station is escaped like a device string";
    EXPECT_FALSE(object.contains("simulated")) << "only records made on the simulated platform say so";
    record.simulated = true;
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(upgradeRecordJson(record))).object()["simulated"].toBool());
    // With the value reset, it is written as JSON null rather than left out, since a missing key
    // would not read as null here.
    record.value.reset();
    record.result = "stopped";
    const QJsonObject stopped = QJsonDocument::fromJson(QByteArray::fromStdString(upgradeRecordJson(record))).object();
    EXPECT_TRUE(stopped["value"].isNull());
}

TEST(UpgradeLog, AppendsWholeLinesToWhatIsThere) {
    // The file name is fixed, so it is removed first to start empty and removed again at the end.
    const std::string path = ::testing::TempDir() + "/tarvik-upgrade-log-test.jsonl";
    std::remove(path.c_str());
    std::string error;
    {
        auto first = openLogFile(path, error);
        ASSERT_TRUE(first) << error;
        EXPECT_TRUE(first->append("{\"n\":1}"));
    }
    auto second = openLogFile(path, error);
    ASSERT_TRUE(second) << error;
    EXPECT_TRUE(second->append("{\"n\":2}"));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // append adds the newline itself, and each record ends with exactly one.
    EXPECT_EQ(text, "{\"n\":1}\n{\"n\":2}\n");
    // Opening a directory, or a path inside a missing directory, must fail and leave an error
    // message.
    EXPECT_FALSE(openLogFile(::testing::TempDir(), error)) << "a directory is no log";
    EXPECT_FALSE(openLogFile("/nonexistent-dir/x.jsonl", error));
    EXPECT_FALSE(error.empty());
    std::remove(path.c_str());
}

// The state a log may be found in before an append, and the file it must leave.
TEST(UpgradeLog, KeepsATornLineAloneAndFollowsARotatedName) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "tarvik-log-rotation";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "line.jsonl";
    const auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    {
        // The file ends in a partial line with no newline.
        std::ofstream(path, std::ios::binary) << "{\"n\":1}\n{\"torn\":";
    }
    std::string error;
    auto log = openLogFile(path.string(), error);
    ASSERT_TRUE(log) << error;
    ASSERT_TRUE(log->append("{\"n\":2}"));
    // The partial text is left as it is, and the new record starts on a fresh line after it
    // instead of being joined to it.
    EXPECT_EQ(read(path), "{\"n\":1}\n{\"torn\":\n{\"n\":2}\n");

    // Rotation renames the file away; the next records go to a new file of the old name.
    std::filesystem::rename(path, dir / "line.jsonl.1");
    // The same open log is used after the rename, and it must write to a new file at the old path,
    // not to the renamed one.
    ASSERT_TRUE(log->append("{\"n\":3}"));
    EXPECT_EQ(read(dir / "line.jsonl.1"), "{\"n\":1}\n{\"torn\":\n{\"n\":2}\n");
    EXPECT_EQ(read(path), "{\"n\":3}\n");

    // A file put in its place by someone else (copytruncate's copy, say) is the one written to.
    std::filesystem::remove(path);
    {
        // This replacement file also lacks a final newline, so the next append must start a new
        // line first.
        std::ofstream(path, std::ios::binary) << "{\"n\":4}";
    }
    ASSERT_TRUE(log->append("{\"n\":5}"));
    EXPECT_EQ(read(path), "{\"n\":4}\n{\"n\":5}\n");

    // A link in the log's place is refused, not followed.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir / "line.jsonl.1", path);
    // With a symlink at the path, append fails and the link's target is left unchanged.
    EXPECT_FALSE(log->append("{\"n\":6}"));
    EXPECT_EQ(read(dir / "line.jsonl.1"), "{\"n\":1}\n{\"torn\":\n{\"n\":2}\n");
    std::filesystem::remove_all(dir);
}

TEST(SlotDisplay, RedrawsABlockOfSlotLinesInPlace) {
    std::ostringstream err;
    // The second argument turns terminal redrawing on; the third sets a block of two slot lines.
    SlotDisplay display(err, true, 2);
    display.show(0, "a");
    // The first show draws the whole block. Each line is a carriage return, an erase-line, then
    // the text; slot 1 is still blank.
    EXPECT_EQ(err.str(), "\r\x1b[2Ka\n\r\x1b[2K\n");
    err.str("");
    display.show(1, "b");
    // Later shows move up two lines and redraw the whole block, so slot 0 keeps its earlier text.
    EXPECT_EQ(err.str(), "\x1b[2A\r\x1b[2Ka\n\r\x1b[2Kb\n");
    err.str("");
    display.clear();
    // clear moves up over the block and erases to the end of the screen.
    EXPECT_EQ(err.str(), "\x1b[2A\x1b[J");

    std::ostringstream plain;
    SlotDisplay none(plain, false, 2);
    none.show(0, "a");
    none.clear();
    // With redrawing off, nothing is written at all.
    EXPECT_EQ(plain.str(), "");
}

TEST(ProgressMeter, MeasuresTheRateFromTheRunsFirstPercentage) {
    // 1000 is the byte count that percentages refer to, so 10% is 100 bytes.
    ProgressMeter meter(1000);
    const auto start = ProgressMeter::Clock::time_point{} + 100s;
    // update returns true when the percentage changes. The first update has no rate yet, so the
    // line shows dashes.
    EXPECT_TRUE(meter.update(10, start));
    EXPECT_FALSE(meter.rate());
    EXPECT_EQ(meter.line(), "[###---------------------------]  10%  --  --:-- left");
    // The same 10% one second later is no change and returns false.
    EXPECT_FALSE(meter.update(10, start + 1s));

    // 400 bytes in 2 s; 500 bytes to go.
    EXPECT_TRUE(meter.update(50, start + 2s));
    ASSERT_TRUE(meter.rate());
    EXPECT_DOUBLE_EQ(*meter.rate(), 200.0);
    // 500 bytes left at 200 B/s is 2.5 s, which comes out as 3 s.
    EXPECT_EQ(meter.timeLeft(), 3s);
    // The bar has 30 cells: 10% fills 3 and 50% fills 15.
    EXPECT_EQ(meter.line(), "[###############---------------]  50%  200 B/s  0:03 left");

    // A percentage past 100 (a package whose image size is too small) fills the bar and no more.
    EXPECT_TRUE(meter.update(180, start + 3s));
    // 180 is clamped to 100, and the time left drops to zero.
    EXPECT_EQ(meter.percent(), 100u);
    EXPECT_EQ(meter.timeLeft(), 0s);

    // The next run of a Repeat series starts its own measure.
    meter.restart();
    // After restart, the first update again has no rate. The rate is then measured from it: 20% to
    // 40% of 1000 bytes in 1 s is 200 B/s.
    EXPECT_TRUE(meter.update(20, start + 60s));
    EXPECT_FALSE(meter.rate());
    EXPECT_TRUE(meter.update(40, start + 61s));
    EXPECT_DOUBLE_EQ(*meter.rate(), 200.0);
}

TEST(ProgressMeter, FormatsRatesAndDurations) {
    EXPECT_EQ(formatRate(0), "0 B/s");
    // Below 1024 the rate is whole bytes; from 1024 it is KiB with one decimal, and from 1024 KiB
    // it is MiB.
    EXPECT_EQ(formatRate(1023), "1023 B/s");
    EXPECT_EQ(formatRate(1024), "1.0 KiB/s");
    EXPECT_EQ(formatRate(11.5 * 1024), "11.5 KiB/s");
    EXPECT_EQ(formatRate(3 * 1024 * 1024), "3.0 MiB/s");
    EXPECT_EQ(formatDuration(0s), "0:00");
    // Under an hour, durations read minutes:seconds. From an hour on, hours lead with two-digit
    // minutes, and negative durations show as zero.
    EXPECT_EQ(formatDuration(59s), "0:59");
    EXPECT_EQ(formatDuration(754s), "12:34");
    EXPECT_EQ(formatDuration(3723s), "1:02:03");
    EXPECT_EQ(formatDuration(-5s), "0:00");
}

TEST(OutputText, QuotesAnyBytesAsValidJson) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"plain", "\"plain\""},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {std::string("\x1b[2J\n\t\x7f", 7), "\"\\u001b[2J\\n\\t\\u007f\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"串口 (ttyUSB0)", "\"串口 (ttyUSB0)\""},
        {"\xF0\x9F\x94\x8C", "\"\xF0\x9F\x94\x8C\""},
        // Not UTF-8: a stray continuation byte, an overlong '/', a surrogate, a cut sequence.
        {"\x80x", "\"\\ufffdx\""},
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"ab\xE4\xB8", "\"ab\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        const std::string quoted = text::jsonQuoted(c.in);
        EXPECT_EQ(quoted, c.out);
        QJsonParseError error{};
        // Wrapping the string in brackets parses it as an array element, checking that it is valid
        // JSON on its own.
        QJsonDocument::fromJson(QByteArray::fromStdString("[" + quoted + "]"), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << quoted;
    }
}

TEST(FailureReason, NamesEveryValueOfBothRuns) {
    struct Case {
        bool hid;
        std::uint32_t value;
        std::string reason;
    };
    // The two link kinds share numbers but not meanings: HID names 1 to 7 here and serial names 2
    // and 3. Any other value reads "unknown failure" followed by the number.
    const std::vector<Case> cases{
        {true, 1, "device refused the handshake"},
        {true, 2, "device refused a segment"},
        {true, 3, "device could not program the data"},
        {true, 4, "device's data sum does not match"},
        {true, 5, "could not send the final command"},
        {true, 6, "no answer within 5000 ms"},
        {true, 7, "the device went away (unplugged?)"},
        {true, 8, "unknown failure 8"},
        {false, 2, "no valid answer after 3 sendings of a frame"},
        {false, 3, "the serial port went away (unplugged?)"},
        {false, 0, "unknown failure 0"},
        {false, 6, "unknown failure 6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureReason(c.hid, c.value), c.reason) << c.hid << " " << c.value;
        // Leaving the language out gives the English text.
        EXPECT_EQ(failureReason(c.hid, c.value, Language::English), c.reason) << c.hid << " " << c.value;
    }
    // The window reads the same table in its other language.
    EXPECT_EQ(failureReason(true, 6, Language::Chinese), "5000 毫秒内没有应答");
    EXPECT_EQ(failureReason(false, 2, Language::Chinese), "一帧发送 3 次后仍无有效应答");
    // The unknown-value fallback is translated too, and keeps the number.
    EXPECT_EQ(failureReason(false, 6, Language::Chinese), "未知错误 6");
}

TEST(SimulationSettings, TakeTheNamedFaultAndACountOfDevices) {
    std::string error;
    // Null for both means neither variable is set: no fault and one HID device.
    auto settings = parseSimulationSettings(nullptr, nullptr, error);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->fault, SimulatedFault::None);
    EXPECT_EQ(settings->hidDevices, 1);

    settings = parseSimulationSettings("wrong-sum", "16", error);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->fault, SimulatedFault::WrongSum);
    EXPECT_EQ(settings->hidDevices, 16);

    // An empty fault reads as no fault, and an empty device count is accepted.
    settings = parseSimulationSettings("", "", error);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->fault, SimulatedFault::None);

    // Fault names must match exactly, with no capitals or trailing space. Counts of 0, 17, and a
    // number with a trailing letter are refused, while 16 was accepted above.
    for (const auto& [fault, devices] : std::vector<std::pair<const char*, const char*>>{
             {"Wrong-Sum", nullptr}, {"refused ", nullptr}, {nullptr, "0"}, {nullptr, "17"}, {nullptr, "2x"}}) {
        error.clear();
        EXPECT_FALSE(parseSimulationSettings(fault, devices, error));
        // The message names the variable at fault: TARVIK_SIM_FAULT when a fault is given,
        // otherwise TARVIK_SIM_DEVICES.
        EXPECT_NE(error.find(fault != nullptr ? "TARVIK_SIM_FAULT" : "TARVIK_SIM_DEVICES"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarvik::flash
