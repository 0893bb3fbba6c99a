#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "cli.h"
#include "platform/windows/wide_text.h"
#include "upgrade_record.h"

namespace tarvik {
namespace {

using ::testing::HasSubstr;
using win32::toUtf8;
using win32::toWide;

struct ChildResult {
    DWORD status = 0;
    std::string out;
    std::string err;
};

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FlashExe : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // A Chinese folder name: every path the tool is given passes through it.
        dir = std::filesystem::temp_directory_path() /
              (u8"tarvik-flash-固件-" + std::u8string(reinterpret_cast<const char8_t*>(std::to_string(random()).c_str())));
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        std::ofstream(dir / "app.bin", std::ios::binary) << std::string(3000, '\x5A');
        package = toUtf8((dir / L"固件.gini").wstring());
        std::ostringstream out;
        std::ostringstream err;
        const std::vector<std::string> build{"build", "--key", TARVIK_TEST_KEY_FILE, "-o", package, "--title", "t",
                                             "--hid", "1234:5678", "0x0800:" + toUtf8((dir / "app.bin").wstring())};
        ASSERT_EQ(pack::runPackTool(build, out, err), 0) << err.str();
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Only one test touches the window's settings: the tests may run at the same time.
    static void removeWindowSettings() {
        const std::wstring key = L"Software\\" + toWide(SettingsStore::kOrganization) + L"\\tarvik";
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    }

    // Runs tarvik-flash.exe on the simulated devices, its output in files, within a minute.
    ChildResult runFlash(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> environment{
            {"TARVIK_PLATFORM", "sim"}, {"TARVIK_SIM_FAULT", ""}, {"TARVIK_SIM_DEVICES", ""}};
        for (const auto& [name, value] : extra) environment[name] = value;
        for (const auto& [name, value] : environment) _putenv_s(name.c_str(), value.c_str());

        std::wstring command = L"\"" + toWide(TARVIK_FLASH) + L"\" --key \"" + toWide(TARVIK_TEST_KEY_FILE) + L"\"";
        for (const auto& arg : args) command += L" \"" + toWide(arg) + L"\"";

        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const auto outPath = dir / "out.txt";
        const auto errPath = dir / "err.txt";
        HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = INVALID_HANDLE_VALUE;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION process{};
        ChildResult result;
        const BOOL started =
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
        CloseHandle(out);
        CloseHandle(err);
        EXPECT_NE(started, 0) << GetLastError();
        if (started != 0) {
            EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
            GetExitCodeProcess(process.hProcess, &result.status);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        result.out = readAll(outPath);
        result.err = readAll(errPath);
        return result;
    }

    std::filesystem::path dir;
    std::string package;
};

TEST_F(FlashExe, UpgradesTheSimulatedDeviceFromAPackageWithAChineseName) {
    const ChildResult text = runFlash({package});
    EXPECT_EQ(text.status, 0u) << text.err;
    EXPECT_THAT(text.err, HasSubstr("\"t\": USB HID 1234:5678, 3008 bytes"));

    const ChildResult json = runFlash({package, "--json"});
    EXPECT_EQ(json.status, 0u) << json.err;
    EXPECT_THAT(json.out, HasSubstr("{\"event\":\"progress\",\"percent\":100}\n"));
    EXPECT_THAT(json.out, HasSubstr("{\"event\":\"result\",\"ok\":true}\n"));
}

TEST_F(FlashExe, ExitStatusesFollowTheResult) {
    const ChildResult failed = runFlash({package, "--json"}, {{"TARVIK_SIM_FAULT", "wrong-sum"}});
    EXPECT_EQ(failed.status, 1u) << failed.err;
    EXPECT_THAT(failed.out, HasSubstr("\"ok\":false,\"value\":4"));

    const ChildResult missing = runFlash({toUtf8((dir / L"无.gini").wstring())});
    EXPECT_EQ(missing.status, 2u);
    EXPECT_THAT(missing.err, HasSubstr("无.gini"));
}

// The package and the log lie in the Chinese folder: the record names the package and hashes the
// bytes that were loaded.
TEST_F(FlashExe, LogsAnUpgradeOfAPackageInAChineseFolder) {
    const std::filesystem::path log = dir / L"记录.jsonl";
    const ChildResult run = runFlash({package, "--log", toUtf8(log.wstring())});
    EXPECT_EQ(run.status, 0u) << run.err;
    const std::string record = readAll(log);
    EXPECT_THAT(record, HasSubstr("\"package\":\"固件.gini\""));
    EXPECT_THAT(record, HasSubstr("\"result\":\"passed\""));
    const std::string stored = readAll(toWide(package));
    const std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
    EXPECT_THAT(record, HasSubstr("\"sha256\":\"" + flash::sha256Hex(bytes) + "\""));

    // A folder is no log: refused at start.
    const ChildResult folder = runFlash({package, "--log", toUtf8(dir.wstring())});
    EXPECT_EQ(folder.status, 2u);
    EXPECT_THAT(folder.err, HasSubstr("cannot open the upgrade log"));
}

TEST_F(FlashExe, CountsInTheWindowsRegistrySettingsOnlyWhenAsked) {
    removeWindowSettings();
    SettingsStore window("tarvik");
    ASSERT_TRUE(window.writeInt(settings_key::kDownCount, 41));
    ASSERT_TRUE(window.writeText(settings_key::kComName, "USB-SERIAL CH340 (COM3)"));

    EXPECT_EQ(runFlash({package}).status, 0u);
    EXPECT_EQ(window.readInt(settings_key::kDownCount, 0), 41);

    EXPECT_EQ(runFlash({package, "--count-in-settings"}).status, 0u);
    EXPECT_EQ(window.readInt(settings_key::kDownCount, 0), 42);
    EXPECT_EQ(window.readText(settings_key::kComName, ""), "USB-SERIAL CH340 (COM3)");

    // A failure counts nothing.
    EXPECT_EQ(runFlash({package, "--count-in-settings"}, {{"TARVIK_SIM_FAULT", "wrong-sum"}}).status, 1u);
    EXPECT_EQ(window.readInt(settings_key::kDownCount, 0), 42);
    removeWindowSettings();
}

}  // namespace
}  // namespace tarvik
