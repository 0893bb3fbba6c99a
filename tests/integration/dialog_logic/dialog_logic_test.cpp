// The main dialog's logic against a view that records what it is asked to do, with no window
// toolkit: the process's device objects run on the simulated platform, the settings are the real
// store and the packages are enciphered with the tests' key file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "control/run_failure.h"
#include "dialog/dialog_logic.h"
#include "dialog/dialog_template.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "posted_tasks.h"
#include "protocol/serial_run.h"
#include "sim/sim_platform.h"
#include "test_installation.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
namespace id = control_id;

bool setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
    return _putenv_s(name, value.c_str()) == 0;
#else
    return setenv(name, value.c_str(), 1) == 0;
#endif
}

// A folder of this process's own, removed when it ends.
struct ScratchFolder {
    ScratchFolder() {
        std::random_device random;
        path = fs::temp_directory_path() / ("tarvik-dialog-logic-" + std::to_string(random()));
        fs::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

ScratchFolder& scratch() {
    static ScratchFolder folder;
    return folder;
}

// Before anything touches the platform, which is chosen once per process, or the settings.
const bool kEnvironmentSet = setEnvironment("TARVIK_PLATFORM", "sim") &&
                             setEnvironment("XDG_CONFIG_HOME", (scratch().path / "config").string());

bool lessIgnoringCase(const std::string& left, const std::string& right) {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) < std::tolower(static_cast<unsigned char>(b));
    });
}

bool startsIgnoringCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && !lessIgnoringCase(text.substr(0, prefix.size()), prefix) &&
           !lessIgnoringCase(prefix, text.substr(0, prefix.size()));
}

// The window as the logic sees it: the main template's controls in their first state, lists that
// behave as the toolkits' do (ASCII case is enough for the ports the tests plug in), and a
// record of everything modal, posted, closed or started.
class RecordingView final : public DialogView {
public:
    struct List {
        std::vector<std::string> items;
        int selected = -1;
    };
    struct Box {
        std::string text;
        std::string informativeText;
        bool operator==(const Box&) const = default;
    };
    struct Launch {
        fs::path executable;
        std::vector<fs::path> arguments;
    };

    explicit RecordingView(Language language) {
        for (const ControlTemplate& control : mainDialogTemplate().controls) {
            if (control.id != id::kNone) {
                shown[control.id] = control.visible;
                enabled[control.id] = true;
                texts[control.id] = std::string(control.text(language));
            }
        }
    }

    void showControl(int control, bool on) override { shown.at(control) = on; }
    void enableControl(int control, bool on) override { enabled.at(control) = on; }
    void setControlText(int control, const std::string& text) override {
        texts.at(control) = text;
        if (onText) {
            onText(control, text);
        }
    }
    std::string controlText(int control) const override { return texts.at(control); }
    void setCaption(const std::string& text) override { captionText = text; }
    std::string caption() const override { return captionText; }
    void setChecked(int control, bool on) override { ticks[control] = on; }
    bool checked(int control) const override { return ticks.contains(control) && ticks.at(control); }
    void clearList(int control) override { lists[control] = {}; }
    void addListItem(int control, const std::string& text) override { lists[control].items.push_back(text); }
    int insertListItemSorted(int control, const std::string& text) override {
        List& list = lists[control];
        const auto at = std::upper_bound(list.items.begin(), list.items.end(), text, lessIgnoringCase);
        const int index = static_cast<int>(at - list.items.begin());
        list.items.insert(at, text);
        if (list.selected >= index) {
            ++list.selected;
        }
        return index;
    }
    int findListItemPrefix(int control, const std::string& prefix, int start) const override {
        const std::vector<std::string>& items = list(control).items;
        const int count = static_cast<int>(items.size());
        const int first = start >= 0 && start < count ? start + 1 : 0;
        for (int step = 0; step < count; ++step) {
            const int index = (first + step) % count;
            if (startsIgnoringCase(items[static_cast<std::size_t>(index)], prefix)) {
                return index;
            }
        }
        return -1;
    }
    void selectListItem(int control, int index) override {
        List& list = lists[control];
        list.selected = index >= 0 && index < static_cast<int>(list.items.size()) ? index : -1;
    }
    int selectedListItem(int control) const override { return list(control).selected; }
    std::string selectedListText(int control) const override {
        const List& chosen = list(control);
        return chosen.selected >= 0 ? chosen.items[static_cast<std::size_t>(chosen.selected)] : std::string();
    }
    int listCount(int control) const override { return static_cast<int>(list(control).items.size()); }
    void setProgress(int, int percent) override { progress = percent; }

    void showMessageBox(const std::string& text, const std::string& informativeText) override {
        boxes.push_back({text, informativeText});
        events.push_back("box " + text);
    }
    PromptAnswer runPasswordPrompt(const std::function<bool(const std::string& entry)>& check) override {
        events.push_back("prompt");
        startEnabledWhilePrompting = enabled.at(id::kStartStop);
        checksumWhilePrompting = texts.at(id::kChecksum);
        // The user types each entry and presses OK; once they are used up, Cancel.
        for (const std::string& entry : promptEntries) {
            if (check(entry)) {
                return PromptAnswer::Accepted;
            }
        }
        return PromptAnswer::Cancelled;
    }
    void showAbout() override { events.push_back("about"); }
    void startTimer(std::chrono::milliseconds interval) override { timer = interval; }
    void stopTimer() override { timer.reset(); }
    void post(std::function<void()> task) override { posted.post(std::move(task)); }
    void closeWindow() override {
        events.push_back("close");
        if (logic != nullptr) {
            logic->onClose();
        }
    }
    void endDialog(int exitCode) override {
        events.push_back("end " + std::to_string(exitCode));
        endedWith = exitCode;
    }
    bool startProgram(const fs::path& executable, const std::vector<fs::path>& arguments) override {
        events.push_back("start program");
        launches.push_back({executable, arguments});
        return true;
    }

    // Runs what is posted now and what that posts in turn.
    void drain() { posted.drain(); }

    const List& list(int control) const {
        static const List none;
        const auto found = lists.find(control);
        return found != lists.end() ? found->second : none;
    }

    DialogLogic* logic = nullptr;
    std::map<int, bool> shown;
    std::map<int, bool> enabled;
    std::map<int, std::string> texts;
    std::map<int, bool> ticks;
    std::map<int, List> lists;
    std::string captionText;
    int progress = 0;
    std::vector<Box> boxes;
    std::vector<std::string> events;
    std::vector<std::string> promptEntries;
    std::optional<bool> startEnabledWhilePrompting;
    std::string checksumWhilePrompting;
    std::optional<std::chrono::milliseconds> timer;
    std::optional<int> endedWith;
    std::vector<Launch> launches;
    std::function<void(int control, const std::string& text)> onText;

private:
    testing::PostedTasks posted;
};

sim::World& world() { return sim::simPlatform().world(); }

std::string portText(const std::string& name) { return "Simulated Port (" + name + ")"; }

class DialogLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kEnvironmentSet);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        directory = scratch().path / (std::string(info->test_suite_name()) + "." + info->name());
        fs::create_directories(directory);
    }

    void TearDown() override {
        close();
        for (sim::SimDeviceId device = 1; world().hidDevice(device); ++device) {
            world().unplugHid(device);
        }
        for (int number = 1; world().serialPort("sim" + std::to_string(number)); ++number) {
            world().removeSerialPort("sim" + std::to_string(number));
        }
        WinHidDevice::Instance().Close();
        UsartDevice::Instance().Close();
    }

    // A logic and its view on an installation of `packageSpec` in directory(), initialised.
    DialogLogic& open(Language language, const test::PackageSpec& packageSpec,
                      std::optional<fs::path> packageFile = std::nullopt) {
        test::writeInstallation(directory, packageSpec);
        return openOnInstallation(language, std::move(packageFile));
    }

    DialogLogic& openOnInstallation(Language language, std::optional<fs::path> packageFile = std::nullopt) {
        close();
        view = std::make_unique<RecordingView>(language);
        DialogSetup setup{language, directory, executable, [this] { view->events.push_back("close links"); }, {},
                          std::move(packageFile)};
        logic = std::make_unique<DialogLogic>(std::move(setup), settings, *view);
        view->logic = logic.get();
        initialised = logic->onInitDialog();
        return *logic;
    }

    // Stops a run and ends the logic before its view, which drops what is still posted.
    void close() {
        if (logic && logic->running()) {
            logic->onStartStop();
        }
        logic.reset();
        view.reset();
    }

    std::string addPort() {
        sim::SerialDeviceConfig device;
        device.key = test::testHandshakeKey();
        return world().addSerialPort(device);
    }

    int stored(const char* key) const { return settings.readInt(key, -999); }

    fs::path directory;
    const fs::path executable = fs::path(u8"/opt/firmware tools/升级 工具/tarvik");
    SettingsStore settings{"tarvik-test-dialog-logic-" +
                           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    std::unique_ptr<RecordingView> view;
    std::unique_ptr<DialogLogic> logic;
    bool initialised = false;
};

test::PackageSpec serialPackage() {
    test::PackageSpec packageSpec;
    packageSpec.linkMode = 1;
    return packageSpec;
}

TEST_F(DialogLogicTest, AGoodPackageRestoresTheSettingsAndLaysTheWindowOutForItsLink) {
    const struct {
        Language language;
        std::uint8_t linkMode;
        std::u16string title;
        int repeat;
        int baud;
        const char* caption;
        int selectedBaud;
    } rows[] = {
        {Language::English, 0, u"", 0, 3, "UpdateTool", 3},
        {Language::Chinese, 0, u"", 2, 12, "升级工具", 12},
        // "[*]" is no marker of the toolkit's: the caption shows it.
        {Language::English, 1, u"Pump [*] 固件", 1, 13, "Pump [*] 固件", -1},
        {Language::Chinese, 1, u"Pump", 0, -1, "Pump", -1},
    };
    for (const auto& row : rows) {
        settings.writeInt(settings_key::kDownCount, 42);
        settings.writeInt(settings_key::kRepeat, row.repeat);
        settings.writeInt(settings_key::kBaud, row.baud);
        settings.writeInt(settings_key::kDelaySeconds, 17);
        test::PackageSpec packageSpec;
        packageSpec.linkMode = row.linkMode;
        packageSpec.title = row.title;
        open(row.language, packageSpec);
        const std::string where = view->captionText;

        ASSERT_TRUE(initialised) << where;
        EXPECT_TRUE(view->boxes.empty()) << where;
        EXPECT_EQ(view->captionText, row.caption);
        EXPECT_EQ(view->texts[id::kCounter], "42") << where;
        EXPECT_EQ(view->checked(id::kRepeatCheck), row.repeat != 0) << where;
        ASSERT_EQ(view->listCount(id::kBaudCombo), 13) << where;
        EXPECT_EQ(view->list(id::kBaudCombo).items.front(), "1200");
        EXPECT_EQ(view->list(id::kBaudCombo).items.back(), "1000000");
        EXPECT_EQ(view->selectedListItem(id::kBaudCombo), row.selectedBaud) << where;
        EXPECT_EQ(view->texts[id::kDelayEdit], "17") << where;
        EXPECT_EQ(logic->delaySeconds(), 17) << where;
        const bool serial = row.linkMode == 1;
        for (const int control : {id::kComLabel, id::kComCombo, id::kBaudLabel, id::kBaudCombo}) {
            EXPECT_EQ(view->shown[control], serial) << where << ", control " << control;
        }
        EXPECT_EQ(view->shown[id::kDelayEdit], serial && row.repeat != 0) << where;
        EXPECT_EQ(view->texts[id::kStartStop], row.language == Language::English ? "Start" : "开始升级") << where;
        EXPECT_TRUE(view->enabled[id::kLanguage]) << where;
        ASSERT_NE(logic->runControl(), nullptr);
        EXPECT_EQ(logic->runControl()->hidMode(), !serial) << where;
        EXPECT_FALSE(logic->running()) << where;
        // The file information waits for the window to be on screen.
        EXPECT_EQ(view->texts[id::kChecksum], "") << where;
    }
}

TEST_F(DialogLogicTest, TheShowWorkFillsTheFileInformationAndShowsAChipNameOnlyWhenThereIsOne) {
    test::PackageSpec packageSpec;
    packageSpec.imageSize = 0x80000000u;  // shown as the signed number it is read as
    packageSpec.checksum = 0x00AB;
    open(Language::English, packageSpec);
    logic->onShowWindow();
    EXPECT_EQ(view->texts[id::kSize], "-2147483648");
    EXPECT_EQ(view->texts[id::kChecksum], "0x00AB");
    EXPECT_FALSE(view->shown[id::kChipNameGroup]);
    EXPECT_FALSE(view->shown[id::kChipNameEdit]);

    packageSpec.chipName = u"芯片 X1";
    open(Language::Chinese, packageSpec);
    logic->onShowWindow();
    EXPECT_TRUE(view->shown[id::kChipNameGroup]);
    EXPECT_TRUE(view->shown[id::kChipNameEdit]);
    EXPECT_EQ(view->texts[id::kChipNameEdit], "芯片 X1");
    EXPECT_TRUE(view->events.empty());
}

TEST_F(DialogLogicTest, ABadInstallationShowsTheFileErrorAndEndsWithoutReadingTheSettings) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
    } rows[] = {
        {"nothing installed", [](const fs::path&) {}},
        {"no key file", [](const fs::path& dir) { test::writePackage(dir, test::plainPackage({})); }},
        {"no package", [](const fs::path& dir) { test::writeKeyFile(dir); }},
        {"a truncated package",
         [](const fs::path& dir) {
             test::writeKeyFile(dir);
             test::writeFile(dir / "fw.gini", std::string(5, 'x'));
         }},
    };
    settings.writeInt(settings_key::kDownCount, 42);
    for (const Language language : {Language::English, Language::Chinese}) {
        for (const auto& row : rows) {
            fs::remove_all(directory);
            fs::create_directories(directory);
            row.make(directory);
            openOnInstallation(language);
            EXPECT_FALSE(initialised) << row.what;
            const char* fileError = language == Language::English ? "File error, please contact the developer"
                                                                  : "文件错误,请联系开发人员";
            EXPECT_EQ(view->boxes, (std::vector<RecordingView::Box>{{fileError, ""}})) << row.what;
            EXPECT_EQ(view->endedWith, 0) << row.what;
            EXPECT_EQ(logic->programEndCode(), 0) << row.what;
            EXPECT_EQ(logic->runControl(), nullptr) << row.what;
            EXPECT_EQ(view->texts[id::kCounter], "") << row.what;
            // Ending is no close of the window: the links were never opened, nothing starts.
            EXPECT_EQ(view->events, (std::vector<std::string>{std::string("box ") + fileError, "end 0"})) << row.what;
        }
    }
}

TEST_F(DialogLogicTest, ThePromptTakesOnlyTheExactPasswordAndSaysErrorForEveryOtherEntry) {
    const struct {
        std::u16string password;
        std::vector<std::string> entries;
        int errors;
        bool accepted;
    } rows[] = {
        {u"Secret", {"secret", "Secret ", "", "Secret"}, 3, true},
        {u"密码AB", {"密码ab", "密码AB"}, 1, true},
        {u"", {""}, 0, true},
        {u"pw", {"PW"}, 1, false},
        // An unpaired surrogate cannot be typed: not even its replacement character opens it.
        {std::u16string(u"a") + char16_t(0xD800), {"a\xEF\xBF\xBD", "a"}, 2, false},
    };
    for (const auto& row : rows) {
        test::PackageSpec packageSpec;
        packageSpec.password = row.password;
        packageSpec.checksum = 0x0ABC;
        open(Language::English, packageSpec);
        view->promptEntries = row.entries;
        logic->onShowWindow();
        const std::string where = row.entries.back();

        EXPECT_EQ(view->boxes, std::vector<RecordingView::Box>(static_cast<std::size_t>(row.errors), {"error", ""}))
            << where;
        EXPECT_EQ(view->startEnabledWhilePrompting, false) << where;
        EXPECT_EQ(view->checksumWhilePrompting, "") << where;
        if (row.accepted) {
            EXPECT_FALSE(logic->programEndCode().has_value()) << where;
            EXPECT_TRUE(view->enabled[id::kStartStop]) << where;
            EXPECT_EQ(view->texts[id::kChecksum], "0x0ABC") << where;
        } else {
            // Cancelling ends the program; the rest of the show work does not run.
            EXPECT_EQ(view->endedWith, 0) << where;
            EXPECT_EQ(logic->programEndCode(), 0) << where;
            EXPECT_EQ(view->texts[id::kChecksum], "") << where;
            EXPECT_TRUE(view->launches.empty()) << where;
            // The delay edit losing its focus as the window goes is no entry to check.
            view->texts[id::kDelayEdit] = "abc";
            logic->onDelayKillFocus();
            EXPECT_EQ(view->boxes.size(), static_cast<std::size_t>(row.errors)) << where;
        }
    }
}

TEST_F(DialogLogicTest, ALanguageRestartSkipsThePromptOnceAndClearsItsFlag) {
    test::PackageSpec packageSpec;
    packageSpec.password = u"pw";
    settings.writeInt(settings_key::kLanguageRestart, 1);
    open(Language::English, packageSpec);
    logic->onShowWindow();
    EXPECT_TRUE(view->events.empty());
    EXPECT_EQ(stored(settings_key::kLanguageRestart), 0);
    EXPECT_TRUE(view->enabled[id::kStartStop]);

    open(Language::English, packageSpec);
    view->promptEntries = {"pw"};
    logic->onShowWindow();
    EXPECT_EQ(view->events, std::vector<std::string>{"prompt"});
}

TEST_F(DialogLogicTest, TheDelayIsReadAsALeadingIntegerAndAlwaysStored) {
    enum class Says { Nothing, FormatError, NotBelowZero };
    const struct {
        const char* typed;
        Says says;
        std::int32_t delay;  // what is in force and stored afterwards
    } rows[] = {
        {"0", Says::Nothing, 0},
        {"7abc", Says::Nothing, 7},
        {" \t+12 s", Says::Nothing, 12},
        {"\xE3\x80\x80\xC2\xA0" "9", Says::Nothing, 9},  // ideographic and no-break spaces first
        {"-0", Says::Nothing, 0},
        {"2147483", Says::Nothing, 2147483},  // the longest delay whose milliseconds fit
        {"", Says::FormatError, 5},
        {"   ", Says::FormatError, 5},
        {"abc", Says::FormatError, 5},
        {"-", Says::FormatError, 5},
        {"+-1", Says::FormatError, 5},
        {"s12", Says::FormatError, 5},
        {"\xEF\xBC\x91\xEF\xBC\x92", Says::FormatError, 5},  // full-width digits are no number
        {"2147484", Says::FormatError, 5},                   // its milliseconds would overflow
        {"4294967296", Says::FormatError, 5},                // beyond 32 bits
        {"-99999999999", Says::FormatError, 5},
        {"-3", Says::NotBelowZero, 5},
        {"-2147483648", Says::NotBelowZero, 5},
    };
    for (const Language language : {Language::English, Language::Chinese}) {
        open(language, serialPackage());
        for (const auto& row : rows) {
            view->texts[id::kDelayEdit] = "5";
            logic->onDelayKillFocus();
            view->boxes.clear();
            settings.writeInt(settings_key::kDelaySeconds, -1);

            view->texts[id::kDelayEdit] = row.typed;
            logic->onDelayKillFocus();
            std::vector<RecordingView::Box> expected;
            if (row.says == Says::FormatError) {
                expected.push_back({uiString(language, StringId::FormatError), ""});
            } else if (row.says == Says::NotBelowZero) {
                expected.push_back({uiString(language, StringId::NegativeDelay), ""});
            }
            EXPECT_EQ(view->boxes, expected) << '"' << row.typed << '"';
            EXPECT_EQ(logic->delaySeconds(), row.delay) << '"' << row.typed << '"';
            EXPECT_EQ(stored(settings_key::kDelaySeconds), row.delay) << '"' << row.typed << '"';
            EXPECT_EQ(view->texts[id::kDelayEdit], row.typed) << "kept as typed";
        }
    }
}

TEST_F(DialogLogicTest, ARefreshKeepsTheChosenPortWhileItIsListedAndStopsARunWhosePortIsGone) {
    const std::string first = addPort();
    const std::string second = addPort();
    const std::string third = addPort();
    settings.writeText(settings_key::kComName, portText(second));
    open(Language::English, serialPackage());
    EXPECT_EQ(view->list(id::kComCombo).items,
              (std::vector<std::string>{portText(first), portText(second), portText(third)}));
    EXPECT_EQ(view->selectedListText(id::kComCombo), portText(second));

    // Another port goes: the chosen one stays chosen.
    world().removeSerialPort(first);
    logic->refreshComList();
    EXPECT_EQ(view->list(id::kComCombo).items, (std::vector<std::string>{portText(second), portText(third)}));
    EXPECT_EQ(view->selectedListText(id::kComCombo), portText(second));

    // The port of a run goes: the run stops, without a word, and the first port is chosen.
    logic->onStartStop();
    ASSERT_TRUE(logic->running());
    EXPECT_EQ(view->texts[id::kStartStop], "Stop");
    EXPECT_FALSE(view->enabled[id::kComCombo]);
    world().removeSerialPort(second);
    logic->refreshComList();
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(view->texts[id::kStartStop], "Start");
    EXPECT_TRUE(view->enabled[id::kComCombo]);
    EXPECT_EQ(view->list(id::kComCombo).items, std::vector<std::string>{portText(third)});
    EXPECT_EQ(view->selectedListText(id::kComCombo), portText(third));
    view->drain();
    EXPECT_TRUE(view->boxes.empty());
    // Only the user's choice writes the setting.
    EXPECT_EQ(settings.readText(settings_key::kComName, ""), portText(second));

    // With no port left, nothing is chosen and Start asks for one.
    world().removeSerialPort(third);
    logic->refreshComList();
    EXPECT_EQ(view->selectedListItem(id::kComCombo), -1);
    EXPECT_EQ(logic->selectedPort(), std::nullopt);
    logic->onStartStop();
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(view->boxes, (std::vector<RecordingView::Box>{{"Serial port not selected", ""}}));
}

TEST_F(DialogLogicTest, TheUsersChoicesAreStored) {
    addPort();
    const std::string chosen = addPort();
    open(Language::English, serialPackage());
    view->selectListItem(id::kComCombo, 1);
    logic->onComSelChange();
    EXPECT_EQ(settings.readText(settings_key::kComName, ""), portText(chosen));
    view->selectListItem(id::kBaudCombo, 10);
    logic->onBaudSelChange();
    EXPECT_EQ(stored(settings_key::kBaud), 10);
    EXPECT_EQ(logic->baudSelection(), 10);

    // Repeat shows the delay over serial alone.
    view->setChecked(id::kRepeatCheck, true);
    logic->onRepeatClicked();
    EXPECT_EQ(stored(settings_key::kRepeat), 1);
    EXPECT_TRUE(view->shown[id::kDelayEdit]);
    EXPECT_TRUE(view->shown[id::kDelayLabel]);
    EXPECT_TRUE(logic->repeatOn());
    open(Language::English, test::PackageSpec{});
    view->setChecked(id::kRepeatCheck, false);
    logic->onRepeatClicked();
    EXPECT_EQ(stored(settings_key::kRepeat), 0);
    view->setChecked(id::kRepeatCheck, true);
    logic->onRepeatClicked();
    EXPECT_EQ(stored(settings_key::kRepeat), 1);
    EXPECT_FALSE(view->shown[id::kDelayEdit]);
}

TEST_F(DialogLogicTest, ASuccessIsCountedAndStoredBeforeItIsShownAndAFailureIsReported) {
    const struct {
        int before;
        const char* after;
    } rows[] = {{41, "42"}, {-1, "0"}, {INT_MAX, "-2147483648"}};
    for (const auto& row : rows) {
        settings.writeInt(settings_key::kDownCount, row.before);
        open(Language::English, test::PackageSpec{});
        std::vector<int> storedWhenShown;
        view->onText = [&](int control, const std::string&) {
            if (control == id::kCounter) {
                storedWhenShown.push_back(stored(settings_key::kDownCount));
            }
        };
        logic->showResult(true, 0);
        EXPECT_EQ(view->texts[id::kCounter], row.after);
        EXPECT_EQ(storedWhenShown, std::vector<int>{std::stoi(row.after)});
    }

    logic->showResult(false, 3);
    EXPECT_EQ(view->boxes,
              (std::vector<RecordingView::Box>{{"Upgrade failed", failureSentence(true, 3, Language::English)}}));
    EXPECT_EQ(view->texts[id::kCounter], "-2147483648");

    // Over serial a port that went away ends the run without a word.
    open(Language::Chinese, serialPackage());
    logic->showResult(false, kSerialPortGone);
    logic->showResult(false, 2);
    EXPECT_EQ(view->boxes, (std::vector<RecordingView::Box>{{"升级失败", failureSentence(false, 2, Language::Chinese)}}));

    logic->onClear();
    EXPECT_EQ(view->texts[id::kCounter], "0");
    EXPECT_EQ(stored(settings_key::kDownCount), 0);
}

TEST_F(DialogLogicTest, TheRepeatTimerIsClampedToWhatAWindowTimerCounts) {
    open(Language::English, serialPackage());
    using std::chrono::milliseconds;
    logic->startRepeatTimer(milliseconds(5000));
    EXPECT_EQ(view->timer, milliseconds(5000));
    logic->startRepeatTimer(milliseconds(std::int64_t{1} << 40));
    EXPECT_EQ(view->timer, milliseconds(INT32_MAX));
    logic->startRepeatTimer(milliseconds(-1));
    EXPECT_EQ(view->timer, milliseconds(0));
    logic->stopRepeatTimer();
    EXPECT_EQ(view->timer, std::nullopt);

    logic->showProgress(40);
    EXPECT_EQ(view->progress, 40);
    logic->showProgress(250);
    EXPECT_EQ(view->progress, 100);
}

TEST_F(DialogLogicTest, TheLanguageButtonSwitchesTheSettingsClosesTheLinksAndRestartsOnTheSamePackage) {
    const struct {
        const char* stored;  // nullptr: never written
        int written;
        bool givenPackage;
    } rows[] = {{nullptr, 1, false}, {"0", 1, true}, {"1", 0, false}, {"3", 0, true}};
    for (const auto& row : rows) {
        if (row.stored != nullptr) {
            settings.writeInt(settings_key::kLanguageType, std::stoi(row.stored));
        }
        settings.writeInt(settings_key::kLanguageRestart, 0);
        std::optional<fs::path> packageFile;
        if (row.givenPackage) {
            packageFile = directory / u8"固件 v2.gini";
            test::writeKeyFile(directory);
            test::writePackage(directory, test::plainPackage({}));
            fs::rename(directory / "fw.gini", *packageFile);
            openOnInstallation(Language::English, packageFile);
        } else {
            open(Language::Chinese, test::PackageSpec{});
        }
        ASSERT_TRUE(initialised);
        logic->onLanguageClicked();
        EXPECT_EQ(stored(settings_key::kLanguageType), row.written);
        EXPECT_EQ(stored(settings_key::kLanguageRestart), 1);
        // The window closes once the click's handler is done.
        EXPECT_TRUE(view->events.empty());
        view->drain();
        EXPECT_EQ(view->events, (std::vector<std::string>{"close", "close links", "start program"}));
        ASSERT_EQ(view->launches.size(), 1u);
        EXPECT_EQ(view->launches[0].executable, executable);
        EXPECT_EQ(view->launches[0].arguments,
                  row.givenPackage ? std::vector<fs::path>{*packageFile} : std::vector<fs::path>{});
        EXPECT_FALSE(logic->programEndCode().has_value());
        fs::remove_all(directory);
        fs::create_directories(directory);
    }

    // A plain close closes the links and starts nothing.
    settings.writeInt(settings_key::kLanguageRestart, 0);
    open(Language::English, test::PackageSpec{});
    view->closeWindow();
    EXPECT_EQ(view->events, (std::vector<std::string>{"close", "close links"}));
    EXPECT_EQ(stored(settings_key::kLanguageRestart), 0);
}

TEST_F(DialogLogicTest, OnlyTheAboutCommandOpensTheAboutBox) {
    open(Language::English, test::PackageSpec{});
    logic->onSysCommand(0xF060);
    logic->onSysCommand(0x0020);
    EXPECT_TRUE(view->events.empty());
    logic->onSysCommand(0x0010);
    logic->onSysCommand(0x001F);
    EXPECT_EQ(view->events, (std::vector<std::string>{"about", "about"}));
}

}  // namespace
}  // namespace tarvik
