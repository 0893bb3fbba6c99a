/*
 * Tests CTarvikApp's start-up. The stored languageType picks the interface language, which reaches
 * the callable given to InitInstance along with the settings store; it also decides how standard
 * button text is translated, while number formatting stays English (United States). A first start
 * on a fresh installation runs the dialog modally in Chinese; the fixture's modal watcher reads
 * its captions and closes it, and the host records the close-links callback.
 */
#include <optional>

#include <QCoreApplication>
#include <QLocale>
#include <QPushButton>
#include <gtest/gtest.h>

#include "app/tarvik_app.h"
#include "main_dialog_fixture.h"
#include "dialog/dialog_template.h"

namespace tarvik {
namespace {

TEST(TarvikAppTest, TheStoredLanguageTypeChoosesTheLanguageForTheWholeRun) {
    const struct {
        const char* stored;  // nullptr: never written
        Language language;
    } rows[] = {
        {nullptr, Language::Chinese}, {"0", Language::Chinese}, {"1", Language::English},
        {"7", Language::English},     {"-3", Language::English}, {"abc", Language::Chinese},
    };
    // 0 and text that is not a number give Chinese, any other integer (even 7 or -3) gives
    // English, and nothing stored gives Chinese.
    for (const auto& row : rows) {
        // Each row gets its own application name, so its settings start empty and the row with
        // nothing stored never sees an earlier row's value.
        const std::string name = test::applicationNameForTest() + (row.stored ? row.stored : "none");
        if (row.stored != nullptr) {
            // The temporary store is made only to supply the file path; the whole file is
            // replaced.
            test::writeSettingsFile(SettingsStore(name),
                                    QStringLiteral("[TarvikInfo]\nlanguageType=%1\n").arg(QString::fromUtf8(row.stored)));
        }
        CTarvikApp app(name);
        std::optional<Language> given;
        QString okButton;
        QLocale locale;
        // The callable runs inside InitInstance, so it sees the translator and default locale
        // installed for the run; its return value becomes InitInstance's result.
        const int code = app.InitInstance([&](Language language, SettingsStore& settings) {
            given = language;
            // QPlatformTheme is the translation context Qt uses for the texts of its standard
            // buttons.
            okButton = QCoreApplication::translate("QPlatformTheme", "OK");
            locale = QLocale();
            EXPECT_EQ(settings.applicationName(), name);
            return 0;
        });
        EXPECT_EQ(code, 0);
        ASSERT_TRUE(given.has_value());
        EXPECT_EQ(*given, row.language) << (row.stored ? row.stored : "none");
        EXPECT_EQ(app.language(), row.language);
        // Message boxes' standard buttons speak the interface's language.
        EXPECT_EQ(okButton, row.language == Language::Chinese ? QStringLiteral("确定") : QStringLiteral("OK"));
        // Numbers follow English (United States) whatever the interface language.
        EXPECT_EQ(locale.language(), QLocale::English);
        EXPECT_EQ(locale.territory(), QLocale::UnitedStates);
    }
}

class FirstStartTest : public test::MainDialogTest {};

TEST_F(FirstStartTest, AFirstStartRunsTheChineseDialogUntilItIsClosed) {
    test::writeInstallation(directory(), {});
    QString languageButton;
    QString startButton;
    QString caption;
    // Runs once the dialog is up as a modal window; closing it ends DoModal.
    onModal = [&](QWidget& modal) {
        auto* dialog = qobject_cast<CTarvikDlg*>(&modal);
        ASSERT_NE(dialog, nullptr) << modal.metaObject()->className();
        languageButton = test::textOf(dialog->control(control_id::kLanguage));
        startButton = test::textOf(dialog->control(control_id::kStartStop));
        caption = dialog->windowTitle();
        dialog->close();
    };
    CTarvikApp app(settings.applicationName());
    const int code = app.InitInstance([this](Language language, SettingsStore& store) {
        // The close callable only records "close links", which the last check expects exactly
        // once.
        CTarvikDlg dialog({language, directory(), executableFile, [this] { host.events.push_back("close links"); }, {}, {}},
                          store, host);
        return dialog.DoModal();
    });
    EXPECT_EQ(code, 0);
    // Exactly one modal window was seen: the dialog itself.
    EXPECT_EQ(watcher.seen(), 1);
    EXPECT_EQ(languageButton, QStringLiteral("English"));
    EXPECT_EQ(startButton, QStringLiteral("开始升级"));
    EXPECT_EQ(caption, QStringLiteral("升级工具"));
    EXPECT_EQ(host.events, std::vector<std::string>{"close links"});
}

}  // namespace
}  // namespace tarvik
