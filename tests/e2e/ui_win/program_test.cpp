// tarvik.exe as a user meets it: started on a package with its key file beside it, in either
// language, its controls found by id and clicked by the messages a click sends, on the simulated
// devices. The failure box is found and dismissed as the user would.
#include <gtest/gtest.h>

#include "app/settings_store.h"
#include "program_driver.h"

namespace tarvik {
namespace {

namespace id = control_id;
using test::boxText;
using test::Link;
using test::makeInstallation;
using test::waitUntil;
using test::windowText;

// The program under test, started on `package` (the test's working directory is the program's).
struct Program : test::Program {
    Program(const std::filesystem::path& package, const char* fault)
        : test::Program(std::filesystem::absolute(TARVIK_PROGRAM), package, fault) {}
};

class WinProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        folder = std::filesystem::path(temp) / L"tarvik window test" / L"升级 工具";
        std::filesystem::remove_all(folder.parent_path());
        settings.writeInt(settings_key::kDownCount, 0);
        settings.writeInt(settings_key::kRepeat, 0);
        settings.writeInt(settings_key::kLanguageRestart, 0);
        settings.writeText(settings_key::kComName, "");
    }
    void TearDown() override { std::filesystem::remove_all(folder.parent_path()); }

    void useLanguage(Language language) {
        settings.writeInt(settings_key::kLanguageType, language == Language::English ? 1 : 0);
    }

    std::filesystem::path folder;
    // The program names its settings after its own file name.
    SettingsStore settings{"tarvik"};
};

TEST_F(WinProgramTest, OpensOnAPackageInBothLanguagesWithEveryControlOfTheTable) {
    for (const Language language : {Language::English, Language::Chinese}) {
        SCOPED_TRACE(language == Language::English ? "English" : "Chinese");
        useLanguage(language);
        Program program(makeInstallation(folder, Link::Hid), nullptr);
        ASSERT_TRUE(program.isStarted());
        ASSERT_NE(program.mainWindow(), nullptr);
        for (const ControlTemplate& control : mainDialogTemplate().controls) {
            if (control.id != id::kNone && control.id != id::kStartStop && control.text(language) != "") {
                EXPECT_EQ(program.text(control.id), control.text(language)) << control.id;
            }
        }
        EXPECT_EQ(program.text(id::kStartStop), language == Language::English ? "Start" : "开始升级");
        EXPECT_EQ(windowText(program.mainWindow()), language == Language::English ? "UpdateTool" : "升级工具");
        EXPECT_EQ(program.text(id::kCounter), "0");
        // Over HID there is no port, rate or delay to choose.
        EXPECT_FALSE(program.visible(id::kComCombo));
        EXPECT_FALSE(program.visible(id::kDelayEdit));
        EXPECT_TRUE(program.visible(id::kRepeatCheck));

        // The close box, and Esc typed into the window, close it the same way.
        if (language == Language::English) {
            PostMessageW(program.mainWindow(), WM_CLOSE, 0, 0);
        } else {
            PostMessageW(program.mainWindow(), WM_KEYDOWN, VK_ESCAPE, 0);
        }
        EXPECT_EQ(program.exitCode(), std::optional<DWORD>(0));
    }
}

TEST_F(WinProgramTest, UpgradesASimulatedHidDeviceAndCountsIt) {
    useLanguage(Language::English);
    Program program(makeInstallation(folder, Link::Hid), nullptr);
    ASSERT_NE(program.mainWindow(), nullptr);
    program.click(id::kStartStop);
    ASSERT_TRUE(waitUntil([&] { return program.text(id::kCounter) == "1"; })) << program.text(id::kCounter);
    EXPECT_EQ(settings.readInt(settings_key::kDownCount, -1), 1);
    // Repeat off: idle after the result, every control free again.
    ASSERT_TRUE(waitUntil([&] { return program.text(id::kStartStop) == "Start"; }));
    EXPECT_EQ(program.progress(), 100);
    EXPECT_TRUE(program.enabled(id::kLanguage));
    EXPECT_TRUE(program.dialogs().size() == 1) << "no message box";
}

TEST_F(WinProgramTest, WithRepeatOnTheLineOfDevicesIsUpgradedUntilStop) {
    useLanguage(Language::Chinese);
    Program program(makeInstallation(folder, Link::Hid), nullptr);
    ASSERT_NE(program.mainWindow(), nullptr);
    program.tick(id::kRepeatCheck);
    ASSERT_TRUE(waitUntil([&] { return settings.readInt(settings_key::kRepeat, 0) == 1; }));
    program.click(id::kStartStop);
    ASSERT_TRUE(waitUntil([&] { return program.text(id::kStartStop) == "停止升级"; }));
    EXPECT_FALSE(program.enabled(id::kLanguage)) << "a run locks the language";
    ASSERT_TRUE(waitUntil([&] { return program.text(id::kCounter) == "2"; })) << program.text(id::kCounter);
    program.click(id::kStartStop);
    ASSERT_TRUE(waitUntil([&] { return program.text(id::kStartStop) == "开始升级"; }));
    EXPECT_TRUE(program.enabled(id::kLanguage));
}

TEST_F(WinProgramTest, UpgradesASimulatedSerialDeviceOnThePortChosen) {
    useLanguage(Language::English);
    Program program(makeInstallation(folder, Link::Serial), nullptr);
    ASSERT_NE(program.mainWindow(), nullptr);
    EXPECT_TRUE(program.visible(id::kComCombo));
    EXPECT_TRUE(program.visible(id::kBaudCombo));
    // Filled once the window is on screen.
    EXPECT_TRUE(waitUntil([&] { return program.text(id::kChipNameEdit) == "GD32F103C8"; }));
    HWND ports = GetDlgItem(program.mainWindow(), id::kComCombo);
    ASSERT_TRUE(waitUntil([&] { return SendMessageW(ports, CB_GETCOUNT, 0, 0) > 0; }));
    if (SendMessageW(ports, CB_GETCURSEL, 0, 0) == CB_ERR) {
        SendMessageW(ports, CB_SETCURSEL, 0, 0);
        PostMessageW(program.mainWindow(), WM_COMMAND, MAKEWPARAM(id::kComCombo, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(ports));
    }
    program.click(id::kStartStop);
    ASSERT_TRUE(waitUntil([&] { return program.text(id::kCounter) == "1"; })) << program.text(id::kCounter);
    ASSERT_TRUE(waitUntil([&] { return program.text(id::kStartStop) == "Start"; }));
    EXPECT_EQ(program.progress(), 100);
}

TEST_F(WinProgramTest, AFailedUpgradeIsReportedInABoxThatTheUserDismisses) {
    useLanguage(Language::English);
    Program program(makeInstallation(folder, Link::Hid), "refused");
    ASSERT_NE(program.mainWindow(), nullptr);
    program.click(id::kStartStop);
    HWND box = program.waitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(windowText(box), "tarvik") << "the application's name as caption";
    EXPECT_NE(boxText(box).find("Upgrade failed"), std::string::npos) << boxText(box);
    EXPECT_EQ(GetWindow(box, GW_OWNER), program.mainWindow());
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(waitUntil([&] { return program.dialogs().size() == 1; }));
    EXPECT_EQ(program.text(id::kCounter), "0");
    ASSERT_TRUE(waitUntil([&] { return program.text(id::kStartStop) == "Start"; }));
    PostMessageW(program.mainWindow(), WM_CLOSE, 0, 0);
    EXPECT_EQ(program.exitCode(), std::optional<DWORD>(0));
}

// The password prompt comes up over the window before anything else: a wrong entry is said so
// and leaves it open, the right one closes it; Cancel ends the program.
TEST_F(WinProgramTest, ThePasswordPromptTakesOnlyThePackagesPassword) {
    useLanguage(Language::English);
    const auto package = makeInstallation(folder, Link::Hid, 3072, {"--password", "开门 sesame"});
    {
        Program program(package, nullptr);
        ASSERT_NE(program.mainWindow(), nullptr);
        HWND prompt = program.waitForBox();
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(windowText(prompt), "Password");
        EXPECT_EQ(GetWindowLongW(GetDlgItem(prompt, id::kPasswordEdit), GWL_STYLE) & ES_PASSWORD, ES_PASSWORD);
        SetDlgItemTextW(prompt, id::kPasswordEdit, L"开门");
        PostMessageW(prompt, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        HWND error = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (HWND dialog : program.dialogs()) {
                if (dialog != prompt && dialog != program.mainWindow()) {
                    error = dialog;
                }
            }
            return error != nullptr;
        }));
        EXPECT_EQ(GetWindow(error, GW_OWNER), prompt) << "the prompt owns its message";
        PostMessageW(error, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(waitUntil([&] { return program.dialogs().size() == 2; }));
        SetDlgItemTextW(prompt, id::kPasswordEdit, L"开门 sesame");
        PostMessageW(prompt, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        ASSERT_TRUE(waitUntil([&] { return program.dialogs().size() == 1; }));
        PostMessageW(program.mainWindow(), WM_CLOSE, 0, 0);
        EXPECT_EQ(program.exitCode(), std::optional<DWORD>(0));
    }
    Program program(package, nullptr);
    HWND prompt = program.waitForBox();
    ASSERT_NE(prompt, nullptr);
    PostMessageW(prompt, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(program.exitCode(), std::optional<DWORD>(0));
}

// The system menu's About command opens the About box with the program's icon; OK closes it.
TEST_F(WinProgramTest, TheSystemMenuOpensTheAboutBox) {
    useLanguage(Language::English);
    Program program(makeInstallation(folder, Link::Hid), nullptr);
    ASSERT_NE(program.mainWindow(), nullptr);
    PostMessageW(program.mainWindow(), WM_SYSCOMMAND, 0x0010, 0);
    HWND about = program.waitForBox();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(windowText(about), "关于 Tarvik");
    EXPECT_NE(boxText(about).find("Tarvik，版本 1.0"), std::string::npos) << boxText(about);
    HWND icon = GetWindow(about, GW_CHILD);
    EXPECT_NE(SendMessageW(icon, STM_GETICON, 0, 0), 0) << "the program's icon, from its resources";
    PostMessageW(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ASSERT_TRUE(waitUntil([&] { return program.dialogs().size() == 1; }));
}

// The language button stores the other language and starts the program again on the same
// package, from a folder whose name has spaces and Chinese letters; the new window speaks it.
TEST_F(WinProgramTest, TheLanguageButtonRestartsTheProgramInTheOtherLanguage) {
    useLanguage(Language::English);
    const auto package = makeInstallation(folder, Link::Hid);
    Program program(package, nullptr);
    ASSERT_NE(program.mainWindow(), nullptr);
    EXPECT_EQ(program.text(id::kLanguage), "中文");
    program.click(id::kLanguage);
    EXPECT_EQ(program.exitCode(), std::optional<DWORD>(0));
    EXPECT_EQ(settings.readInt(settings_key::kLanguageType, -1), 0);

    HWND restarted = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        restarted = FindWindowW(L"#32770", L"升级工具");
        return restarted != nullptr && GetDlgItem(restarted, id::kLanguage) != nullptr;
    }));
    EXPECT_EQ(windowText(GetDlgItem(restarted, id::kLanguage)), "English");
    DWORD processId = 0;
    GetWindowThreadProcessId(restarted, &processId);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId);
    ASSERT_NE(process, nullptr);
    PostMessageW(restarted, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process, 60'000) != WAIT_OBJECT_0) {
        TerminateProcess(process, 99);
        ADD_FAILURE() << "the restarted program did not close";
    }
    CloseHandle(process);
}

}  // namespace
}  // namespace tarvik
