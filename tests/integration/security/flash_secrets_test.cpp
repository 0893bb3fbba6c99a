// The key file's values and a package's password appear in nothing tarvik-flash prints, whatever
// the run and however it ends, and in no file it writes. The real program runs as a separate
// process on the simulated devices, each run in an environment and folders of its own, so every
// file it leaves behind can be read afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "run_program.h"
#include "secrets.h"

namespace tarvik::security {
namespace {

namespace fs = std::filesystem;

// Path of the flash executable under test, fixed at build time; every case runs it as a separate
// process.
const fs::path kFlashTool = TARVIK_FLASH_EXE;

// Where a child may write: its home, its XDG folders, its temporary folder and its working folder.
const std::vector<std::string> kChildFolders{"home", "config", "cache", "data", "tmp", "work"};

// Each test gets a fresh temporary folder holding `install` (key files, password files, segment
// images and packages) and `scratch` (passed to `runProgram` for every run), with each run's own
// folders created beside them.
class FlashSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` replaces the trailing XXXXXX in place, so it needs the string's writable
        // buffer; on success the pattern holds the created folder's name.
        std::string pattern = (fs::temp_directory_path() / "tarvik-flash-secrets-XXXXXX").string();
        // A fatal failure in SetUp stops the test before its body runs, so no case runs without
        // its folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        install = dir / "install";
        scratch = dir / "scratch";
        fs::create_directories(install);
        fs::create_directories(scratch);
        // Two key files, so a package can be built for one installation and flashed with the
        // other's key.
        key = write("tarvik.key", kKey.file());
        otherKey = write("other.key", kOtherKey.file());
        rightPassword = write("right.txt", kPassword + "\n");
        // One letter off, so a comparison that printed both would show the secret.
        wrongPassword = write("wrong.txt", kPassword.substr(0, kPassword.size() - 1) + "\xBD\n");
        // A zero-byte password file, distinct from a missing one.
        emptyPassword = write("empty.txt", "");
        // The hid and serial packages have no password; locked and foreign share the same password
        // but are built under different keys.
        hid = build("hid", key, {"--hid", "1234:5678"});
        serial = build("serial", key, {"--serial", "115200"});
        locked = build("locked", key, {"--hid", "1234:5678", "--password", kPassword});
        foreign = build("foreign", otherKey, {"--hid", "1234:5678", "--password", kPassword});
    }
    // The error_code overload reports a failed removal instead of throwing, so cleanup cannot turn
    // a finished test into an exception.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Binary mode keeps bytes such as the "\xBD" of the wrong password unchanged. The write is not
    // checked; the returned path is used as the file's name on the command line.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(install / name, std::ios::binary) << bytes;
        return (install / name).string();
    }

    // Builds a package in-process with the pack tool, keyed by `keyFile`, with `link` choosing HID
    // or serial and, for two packages, a password. The 3000-byte image is byte i = (i*37 + name
    // length) & 0xFF; for "hid" (length 3), byte 7 is (259 + 3) & 0xFF = 6. The one segment is
    // placed at 0x0800.
    std::string build(const std::string& name, const std::string& keyFile, std::vector<std::string> link) {
        std::string image(3000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>((i * 37 + name.size()) & 0xFF);
        }
        const std::string segment = write(name + ".bin", image);
        const std::string package = (install / (name + ".gini")).string();
        std::vector<std::string> args{"build", "--key", keyFile, "-o", package, "--title", name};
        args.insert(args.end(), link.begin(), link.end());
        args.push_back("0x0800:" + segment);
        std::ostringstream out, err;
        // EXPECT rather than ASSERT, since ASSERT_* only works in functions returning void. A
        // failed build is recorded with the tool's stderr, and the path is still returned.
        EXPECT_EQ(pack::runPackTool(args, out, err), pack::kExitOk) << err.str();
        return package;
    }

    // Runs the tool with nothing of this process's environment but what a sanitizer build needs,
    // on the simulated platform with `simulation` on top, in fresh folders under `place`.
    ProgramRun flash(const fs::path& place, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& simulation) const {
        // The environment is built from scratch. HOME and the XDG folders point into `place`, so
        // anything the tool saves lands where the test later scans. LANG is fixed, and
        // TARVIK_PLATFORM selects the simulated devices.
        std::map<std::string, std::string> variables{
            {"HOME", (place / "home").string()},         {"XDG_CONFIG_HOME", (place / "config").string()},
            {"XDG_CACHE_HOME", (place / "cache").string()}, {"XDG_DATA_HOME", (place / "data").string()},
            {"TMPDIR", (place / "tmp").string()},         {"LANG", "C.UTF-8"},
            {"TARVIK_PLATFORM", "sim"},
        };
        // Sanitizer options are copied only when set in this process, so a sanitizer build keeps
        // its settings in the child.
        for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(inherited)) {
                variables[inherited] = value;
            }
        }
        // Applied last, so a case's simulation entries override any variable of the same name set
        // above.
        for (const auto& [name, value] : simulation) {
            variables[name] = value;
        }
        // The working folder is `place/work`; the environment becomes NAME=value strings in the
        // map's name order.
        ChildPlace child{{}, place / "work"};
        for (const auto& [name, value] : variables) {
            child.environment.push_back(name + "=" + value);
        }
        // Created before the run, so the later recursive scans find every folder even when the
        // tool writes nothing; iterating a missing folder would throw.
        for (const std::string& folder : kChildFolders) {
            fs::create_directories(place / folder);
        }
        ProgramRun run = runProgram(kFlashTool, args, scratch, child);
        // The folders' names are random; they are not the program's to keep secret.
        for (std::string* text : {&run.out, &run.err}) {
            // Each search starts again from the beginning, so an occurrence formed by joining the
            // text around an erased one is removed too.
            for (std::size_t at; (at = text->find(dir.string())) != std::string::npos;) {
                text->erase(at, dir.string().size());
            }
        }
        return run;
    }

    // `dir` is the per-test temporary folder; the strings below are paths inside `install`.
    fs::path dir, install, scratch;
    std::string key, otherKey, rightPassword, wrongPassword, emptyPassword;
    std::string hid, serial, locked, foreign;
};

// Each case runs in its own folder run1, run2, …. It must end with the expected exit code, the
// leak checks must return empty lists for stdout and stderr, and the file check must return an
// empty list for every regular file under the child's folders.
TEST_F(FlashSecrets, NoRunPrintsOrWritesTheKeyOrThePassword) {
    const std::string missing = (install / "missing").string();
    // The good key file's lines, rebuilt one by one so that each malformed key file differs from
    // the good one in a single line or a single change.
    const std::string keyLine = "package-key = " + kKey.packageKeyHex + "\n";
    const std::string maskLine = "tail-mask = " + kKey.tailMask + "\n";
    const std::string multiplierLine = "handshake-multiplier = " + std::to_string(kKey.multiplier) + "\n";
    const std::string addendLine = "handshake-addend = " + std::to_string(kKey.addend) + "\n";
    // Malformed key files are written into `install`, next to the good ones.
    const auto badKey = [&](const std::string& name, const std::string& text) { return write(name, text); };
    // Gives up when no device turns up: only a fault in the simulation waits this long.
    const std::vector<std::string> guard{"--wait", "60"};
    // `with` prepends the wait guard. The cases that list, load a malformed key, misuse an option
    // or ask for help run without it.
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), guard.begin(), guard.end());
        return args;
    };

    // The exit codes in the table are 0 for success, 1 for a device run broken by a simulated
    // fault, and 2 for bad keys, passwords, packages or arguments.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> simulation;
        int exitCode;
    } cases[] = {
        {"HID success", with({"--key", key, hid}), {}, 0},
        {"serial success", with({"--key", key, "--port", "sim1", serial}), {}, 0},
        {"HID --json", with({"--key", key, "--json", hid}), {}, 0},
        {"serial --json in a Repeat series", with({"--key", key, "--json", "--port", "sim1", "--repeat", "--count", "2",
                                                   "--delay", "0", serial}), {}, 0},
        {"HID counted in the settings", with({"--key", key, "--count-in-settings", hid}), {}, 0},
        {"the right password", with({"--key", key, "--password-file", rightPassword, locked}), {}, 0},
        {"the right password, --json, counted", with({"--key", key, "--password-file", rightPassword, "--json",
                                                      "--count-in-settings", locked}), {}, 0},
        {"a wrong password", with({"--key", key, "--password-file", wrongPassword, locked}), {}, 2},
        {"a wrong password with --json", with({"--key", key, "--json", "--password-file", wrongPassword, locked}), {}, 2},
        {"an empty password file", with({"--key", key, "--password-file", emptyPassword, locked}), {}, 2},
        {"a missing password file", with({"--key", key, "--password-file", missing, locked}), {}, 2},
        {"the key file as the password file", with({"--key", key, "--password-file", key, locked}), {}, 2},
        {"no password file and no terminal", with({"--key", key, locked}), {}, 2},
        {"a password package listed", {"--key", key, "--list", "--json", locked}, {}, 0},
        {"HID run fails", with({"--key", key, hid}), {{"TARVIK_SIM_FAULT", "wrong-sum"}}, 1},
        {"HID run fails, --json, counted", with({"--key", key, "--json", "--count-in-settings", hid}),
         {{"TARVIK_SIM_FAULT", "wrong-answer"}}, 1},
        {"password package run fails", with({"--key", key, "--password-file", rightPassword, locked}),
         {{"TARVIK_SIM_FAULT", "unplug"}}, 1},
        {"serial run fails", with({"--key", key, "--port", "sim1", serial}), {{"TARVIK_SIM_FAULT", "refused"}}, 1},
        {"a password package unsigned for a key file that wants a signature",
         {"--key", badKey("signed.key", kKey.file() + "signature-public-key = " + kSigningKey.publicHex() + "\n"),
          locked}, {}, 2},
        {"the signing key pasted as the public key",
         {"--key", badKey("pasted.key", kKey.file() + "signature-public-key = " + kSigningKey.secretFile()), hid}, {}, 2},
        {"key one digit too long", {"--key", badKey("k1", "package-key = " + kKey.packageKeyHex + "0\n" + maskLine +
                                                       multiplierLine + addendLine), hid}, {}, 2},
        {"key with a stray letter", {"--key", badKey("k2", "package-key = " + kKey.packageKeyHex.substr(0, 31) + "g\n" +
                                                        maskLine + multiplierLine + addendLine), hid}, {}, 2},
        {"key without a name", {"--key", badKey("k3", kKey.packageKeyHex + "\n" + maskLine + multiplierLine + addendLine),
                                hid}, {}, 2},
        {"key under a misspelt name", {"--key", badKey("k4", "pakage-key = " + kKey.packageKeyHex + "\n" + maskLine +
                                                          multiplierLine + addendLine), hid}, {}, 2},
        {"key given twice", {"--key", badKey("k5", keyLine + keyLine + maskLine + multiplierLine + addendLine), hid}, {}, 2},
        {"tail mask of four letters", {"--key", badKey("k6", keyLine + "tail-mask = " + kKey.tailMask + "q\n" +
                                                          multiplierLine + addendLine), hid}, {}, 2},
        {"multiplier not a number", {"--key", badKey("k7", keyLine + maskLine + "handshake-multiplier = " +
                                                        std::to_string(kKey.multiplier) + "x\n" + addendLine), hid}, {}, 2},
        {"addend out of range", {"--key", badKey("k8", keyLine + maskLine + multiplierLine + "handshake-addend = " +
                                                    std::to_string(kKey.addend) + "00000\n"), hid}, {}, 2},
        {"key line with a trailing word", {"--key", badKey("k9", "package-key = " + kKey.packageKeyHex + " " +
                                                              kKey.tailMask + "\n" + maskLine + multiplierLine +
                                                              addendLine), hid}, {}, 2},
        {"a package of another installation", with({"--key", key, "--password-file", rightPassword, foreign}), {}, 2},
        {"another installation's key", with({"--key", otherKey, "--password-file", rightPassword, locked}), {}, 2},
        {"no package beside the program", {"--key", key}, {}, 2},
        {"a missing package", {"--key", key, missing}, {}, 2},
        {"an unknown option after the password file", {"--key", key, "--password-file", rightPassword, "--bogus", locked},
         {}, 2},
        {"a bad wait after the password file", {"--key", key, "--password-file", rightPassword, "--wait", "soon", locked},
         {}, 2},
        {"a bad speed after the password file", {"--key", key, "--password-file", rightPassword, "--speed", "7", locked},
         {}, 2},
        {"a stray argument after the password file", {"--key", key, "--password-file", rightPassword, locked, locked}, {},
         2},
        {"the password file without its value", {"--key", key, locked, "--password-file"}, {}, 2},
        {"help", {"--help"}, {}, 0},
    };
    // Incremented before use, so the first case runs in run1.
    int number = 0;
    for (const auto& c : cases) {
        const fs::path place = dir / ("run" + std::to_string(++number));
        const ProgramRun run = flash(place, c.args, c.simulation);
        // On mismatch the case name and the tool's stderr are shown.
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        EXPECT_EQ(leaks(run.out), std::vector<std::string>{}) << c.name << " printed:\n" << run.out;
        EXPECT_EQ(leaks(run.err), std::vector<std::string>{}) << c.name << " printed:\n" << run.err;
        for (const std::string& folder : kChildFolders) {
            // Only the child's own folders are scanned; `install` and `scratch` are not checked.
            for (const auto& entry : fs::recursive_directory_iterator(place / folder)) {
                if (entry.is_regular_file()) {
                    EXPECT_EQ(fileLeaks(readAll(entry.path())), std::vector<std::string>{})
                        << c.name << " wrote " << entry.path();
                }
            }
        }
    }
}

// A counted success with a password package must leave exactly one file, an .ini settings file.
// That file must record one count and contain none of the secrets.
TEST_F(FlashSecrets, TheCounterItWritesIsTheOnlyFileAndHoldsNoSecret) {
    // The scan above is only as good as the files it finds: a counted success must leave the
    // settings file where the window reads it.
    const fs::path place = dir / "counted";
    // The same wait guard as the first test, with the right password and counting in the settings.
    const ProgramRun run = flash(place, {"--wait", "60", "--key", key, "--password-file", rightPassword,
                                         "--count-in-settings", locked}, {});
    // Without a success there would be no counter to check, so the test stops here.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<fs::path> written;
    for (const std::string& folder : kChildFolders) {
        for (const auto& entry : fs::recursive_directory_iterator(place / folder)) {
            if (entry.is_regular_file()) {
                written.push_back(entry.path());
            }
        }
    }
    // Fatal, so `written[0]` is never read from an empty list.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].extension(), ".ini");
    const std::string settings = readAll(written[0]);
    // One counted success should leave the counter at DOWNCNT=1.
    EXPECT_NE(settings.find("DOWNCNT=1"), std::string::npos) << settings;
    EXPECT_EQ(fileLeaks(settings), std::vector<std::string>{}) << settings;
}

}  // namespace
}  // namespace tarvik::security
