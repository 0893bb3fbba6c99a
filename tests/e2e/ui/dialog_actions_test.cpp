/*
 * Exercises the main dialog's own actions through its controls: the password prompt that guards a
 * package, Clear, the language button, closing, Enter, the running lock and the About command.
 * PasswordFlowTest writes an installation and installs a PromptScript as the fixture's onModal
 * handler before OnInitDialog. The prompt is therefore answered while it is modal, and the script
 * records what the main window looked like behind it. The tests then check the dialog's controls,
 * the settings store and what the host recorded. watcher.seen() is compared with the number of
 * modals each test expects to have opened.
 */
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <gtest/gtest.h>

#include "main_dialog_fixture.h"
#include "ui/about_dlg.h"
#include "dialog/dialog_template.h"
#include "ui/password_dlg.h"

namespace tarvik {
namespace {

namespace id = control_id;
using test::dismiss;
using test::MainDialogTest;
using test::textOf;

// A package that asks for `password`. Its checksum of 171 is shown as 0x00AB once the prompt is
// passed, so an empty checksum field proves that the work after the prompt has not run.
test::PackageSpec passwordPackage(std::u16string password) {
    test::PackageSpec packageSpec;
    packageSpec.password = std::move(password);
    packageSpec.checksum = 171;
    return packageSpec;
}

// Types each entry into the prompt and presses OK; what the main dialog looked like meanwhile
// is kept for the test.
struct PromptScript {
    // Tried in order, one per OK press. The loop stops once the prompt closes, so entries after an
    // accepted one are never typed.
    std::vector<QString> entries;
    // How the prompt ends when the entries are used up without it closing.
    enum class End { Nothing, CancelButton, EscapeKey, CloseBox } end = End::Nothing;

    // Filled in when the prompt opens. The defaults, true and "unset", are not what a guarded
    // window shows, so a script that never ran fails the checks expecting false and empty.
    bool startEnabledWhileOpen = true;
    QString checksumWhileOpen = QStringLiteral("unset");
    // The entry's text after a rejected OK. It stays empty when no OK was rejected, or when the
    // last rejected entry was itself empty.
    QString lastEntryLeftInField;

    // Fails the test unless the modal is the password prompt with a masked entry. It records the
    // owner's Start state and checksum before typing anything, then presses OK once per entry. If
    // the entries run out while the prompt is still open, it ends the prompt as `end` says.
    void run(QWidget& modal, CTarvikDlg& owner) {
        auto* prompt = qobject_cast<PasswordDlg*>(&modal);
        ASSERT_NE(prompt, nullptr) << modal.metaObject()->className();
        EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Password"));
        startEnabledWhileOpen = owner.control(id::kStartStop)->isEnabled();
        checksumWhileOpen = textOf(owner.control(id::kChecksum));
        auto* entry = static_cast<QLineEdit*>(prompt->control(id::kPasswordEdit));
        EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
        for (const QString& text : entries) {
            // An earlier entry was accepted and closed the prompt; typing more would reach a
            // hidden widget.
            if (!prompt->isVisible()) break;
            entry->setText(text);
            static_cast<QPushButton*>(prompt->control(id::kOk))->click();
            if (prompt->isVisible()) lastEntryLeftInField = entry->text();
        }
        // Accepted, so `end` does not apply.
        if (!prompt->isVisible()) return;
        switch (end) {
        case End::Nothing:
            // End::Nothing means the script expected an entry to be accepted. Dismissing the
            // prompt keeps the modal loop from blocking the rest of the test.
            ADD_FAILURE() << "the prompt is still open";
            dismiss(*prompt);
            break;
        case End::CancelButton:
            static_cast<QPushButton*>(prompt->control(id::kCancel))->click();
            break;
        case End::EscapeKey:
            test::pressKey(entry, Qt::Key_Escape);
            break;
        case End::CloseBox:
            prompt->close();
            break;
        }
    }
};

class PasswordFlowTest : public MainDialogTest {
protected:
    // Writes the package before the dialog reads it, and sets onModal before OnInitDialog because
    // the prompt opens inside that call. `script` is captured by reference and must outlive the
    // call. `owner` stays valid because the returned unique_ptr keeps the dialog alive.
    std::unique_ptr<CTarvikDlg> openWithPrompt(Language language, const test::PackageSpec& packageSpec, PromptScript& script) {
        test::writeInstallation(directory(), packageSpec);
        auto dialog = makeDialog(language);
        onModal = [&script, owner = dialog.get()](QWidget& modal) { script.run(modal, *owner); };
        EXPECT_TRUE(dialog->OnInitDialog());
        dialog->show();
        test::settle();
        return dialog;
    }
};

// The caret starts in the entry, which the user came to type into, while Tab keeps the template's
// order: ✓, ✕, the entry.
TEST_F(MainDialogTest, ThePromptOpensWithTheCaretInItsEntryAndTabsInTemplateOrder) {
    // The checker rejects every entry; this test only looks at focus and Tab order.
    PasswordDlg prompt(nullptr, [](const std::string&) { return false; });
    prompt.show();
    test::settle();
    QWidget* entry = prompt.control(id::kPasswordEdit);
    EXPECT_EQ(prompt.focusWidget(), entry);
    std::vector<QWidget*> tabOrder;
    // Walks the focus chain once round from the entry, keeping visible widgets that take Tab. The
    // cap of 16 ends the walk if the chain never returns to the entry.
    for (QWidget* next = entry->nextInFocusChain(); next != entry && tabOrder.size() < 16; next = next->nextInFocusChain()) {
        if ((next->focusPolicy() & Qt::TabFocus) != 0 && next->isVisible()) {
            tabOrder.push_back(next);
        }
    }
    EXPECT_EQ(tabOrder, (std::vector<QWidget*>{prompt.control(id::kOk), prompt.control(id::kCancel)}));
}

TEST_F(PasswordFlowTest, OnlyTheExactPasswordOpensTheDialog) {
    PromptScript script;
    // Wrong case, a trailing space, an empty entry, then the exact text. That gives three
    // rejections, each with one "error" message, before the prompt closes.
    script.entries = {QStringLiteral("secret"), QStringLiteral("Secret "), QString(), QStringLiteral("Secret")};
    auto dialog = openWithPrompt(Language::English, passwordPackage(u"Secret"), script);

    // All four tries happen in a single prompt.
    EXPECT_EQ(watcher.seen(), 1);
    EXPECT_EQ(host.messages, (std::vector<QString>{QStringLiteral("error"), QStringLiteral("error"), QStringLiteral("error")}));
    EXPECT_TRUE(script.lastEntryLeftInField.isEmpty());  // the third, empty try stayed in the field
    EXPECT_FALSE(script.startEnabledWhileOpen);
    // While the prompt is open the checksum is still blank, and Start is disabled just before.
    EXPECT_TRUE(script.checksumWhileOpen.isEmpty());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->logic().programEndCode().has_value());
    EXPECT_TRUE(dialog->control(id::kStartStop)->isEnabled());
    EXPECT_EQ(textOf(dialog->control(id::kChecksum)), QStringLiteral("0x00AB"));
}

// The entry differs from the password only in the case of its ASCII letters, and it is rejected.
TEST_F(PasswordFlowTest, AWrongEntryStaysInTheFieldForCorrection) {
    PromptScript script;
    script.entries = {QStringLiteral("密码ab")};
    script.end = PromptScript::End::CancelButton;
    auto dialog = openWithPrompt(Language::Chinese, passwordPackage(u"密码AB"), script);
    EXPECT_EQ(script.lastEntryLeftInField, QStringLiteral("密码ab"));
    EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("error")});
}

// Chinese characters and an empty password are each accepted by an entry equal to them, without
// any message.
TEST_F(PasswordFlowTest, PasswordsOutsideAsciiAndEmptyPasswordsAreComparedExactly) {
    const struct {
        std::u16string password;
        QString entry;
    } rows[] = {{u"密码AB", QStringLiteral("密码AB")}, {u"", QString()}};
    for (const auto& row : rows) {
        PromptScript script;
        script.entries = {row.entry};
        auto dialog = openWithPrompt(Language::Chinese, passwordPackage(row.password), script);
        EXPECT_TRUE(host.messages.empty());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(dialog->control(id::kStartStop)->isEnabled());
    }
    // Each row opens its own dialog, so there are two prompts in all.
    EXPECT_EQ(watcher.seen(), 2);
}

TEST_F(PasswordFlowTest, LeavingThePromptEndsTheProgramWithCodeZero) {
    // Cancel, Esc and the close box each leave the prompt without any entry typed.
    for (const auto end : {PromptScript::End::CancelButton, PromptScript::End::EscapeKey, PromptScript::End::CloseBox}) {
        PromptScript script;
        script.end = end;
        test::PackageSpec packageSpec = passwordPackage(u"pw");
        // A chip name is set so that a shown chip-name group would reveal that the work after the
        // prompt ran.
        packageSpec.chipName = u"chip";
        auto dialog = openWithPrompt(Language::English, packageSpec, script);
        // Leaving the prompt ends the program with code 0 and hides the window.
        EXPECT_EQ(dialog->logic().programEndCode(), 0);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_TRUE(host.messages.empty());
        // The rest of the show work did not run.
        EXPECT_TRUE(textOf(dialog->control(id::kChecksum)).isEmpty());
        EXPECT_TRUE(dialog->control(id::kChipNameGroup)->isHidden());
        // Leaving this way is no close of the window: nothing is launched.
        EXPECT_TRUE(host.launches.empty());
    }
}

TEST_F(PasswordFlowTest, ALanguageRestartSkipsThePromptOnce) {
    // The restart flag of 1 makes this start skip the prompt. The flag is reset to 0, so the
    // following start asks for the password again.
    settings.writeInt(settings_key::kLanguageRestart, 1);
    PromptScript script;
    auto restarted = openWithPrompt(Language::English, passwordPackage(u"pw"), script);
    EXPECT_EQ(watcher.seen(), 0);
    EXPECT_EQ(settings.readInt(settings_key::kLanguageRestart, -1), 0);
    EXPECT_TRUE(restarted->control(id::kStartStop)->isEnabled());
    EXPECT_EQ(textOf(restarted->control(id::kChecksum)), QStringLiteral("0x00AB"));
    // The first dialog is destroyed before the second one opens.
    restarted.reset();

    script.entries = {QStringLiteral("pw")};
    auto nextStart = openWithPrompt(Language::English, passwordPackage(u"pw"), script);
    EXPECT_EQ(watcher.seen(), 1);
    EXPECT_TRUE(nextStart->isVisible());
}

// Without a password there is no prompt, but the restart flag is still cleared.
TEST_F(MainDialogTest, APackageWithoutPasswordOpensWithoutPromptAndClearsTheRestartFlag) {
    settings.writeInt(settings_key::kLanguageRestart, 1);
    auto dialog = openDialog(Language::Chinese);
    EXPECT_TRUE(unexpectedModals.empty());
    EXPECT_EQ(settings.readInt(settings_key::kLanguageRestart, -1), 0);
    EXPECT_TRUE(dialog->control(id::kStartStop)->isEnabled());
}

TEST_F(MainDialogTest, ClearSetsTheCounterAndItsStoredValueToZero) {
    settings.writeInt(settings_key::kDownCount, 42);
    auto dialog = openDialog(Language::English);
    ASSERT_EQ(textOf(dialog->control(id::kCounter)), QStringLiteral("42"));
    static_cast<QPushButton*>(dialog->control(id::kClear))->click();
    EXPECT_EQ(textOf(dialog->control(id::kCounter)), QStringLiteral("0"));
    EXPECT_EQ(settings.readInt(settings_key::kDownCount, -1), 0);
    EXPECT_TRUE(host.messages.empty());
}

// Clear still shows zero and raises no message when the store cannot take the write.
TEST_F(MainDialogTest, ClearWithAStoreThatCannotBeWrittenStillShowsZero) {
    settings.writeInt(settings_key::kDownCount, 42);
    auto dialog = openDialog(Language::English);
    // A directory where the settings file should be: no write can succeed, whoever runs this.
    QFile::remove(QString::fromStdString(settings.filePath()));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(settings.filePath())));
    static_cast<QPushButton*>(dialog->control(id::kClear))->click();
    EXPECT_EQ(textOf(dialog->control(id::kCounter)), QStringLiteral("0"));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(MainDialogTest, TheLanguageButtonSwitchesTheSettingsAndRestartsTheSameProgram) {
    const struct {
        const char* stored;  // nullptr: never written
        int written;
    } rows[] = {{nullptr, 1}, {"0", 1}, {"1", 0}, {"3", 0}};
    for (const auto& row : rows) {
        if (row.stored != nullptr) {
            settings.writeInt(settings_key::kLanguageType, QString::fromUtf8(row.stored).toInt());
        }
        host.events.clear();
        host.launches.clear();
        // Opens each row in the language the stored value stands for in this table: Chinese only
        // when the value is unset or "0".
        const Language language = row.stored == nullptr || QString::fromUtf8(row.stored) == QStringLiteral("0")
                                      ? Language::Chinese
                                      : Language::English;
        auto dialog = openDialog(language);
        static_cast<QPushButton*>(dialog->control(id::kLanguage))->click();
        test::settle();

        EXPECT_FALSE(dialog->isVisible()) << row.written;
        EXPECT_EQ(settings.readInt(settings_key::kLanguageType, -1), row.written);
        EXPECT_EQ(settings.readInt(settings_key::kLanguageRestart, -1), 1);
        // The links are closed before the same executable is launched again with no arguments. The
        // restart flag is set to 1 and no program end code is set.
        EXPECT_EQ(host.events, (std::vector<std::string>{"close links", "launch"}));
        ASSERT_EQ(host.launches.size(), 1u);
        EXPECT_EQ(host.launches[0].program, executablePath);
        EXPECT_TRUE(host.launches[0].arguments.isEmpty());
        EXPECT_FALSE(dialog->logic().programEndCode().has_value());
    }
}

// Closing the window only closes the links: it launches nothing and leaves the restart flag as it
// found it.
TEST_F(MainDialogTest, ClosingTheWindowClosesTheLinksAndStartsNothing) {
    auto dialog = openDialog(Language::English);
    const int restartFlag = settings.readInt(settings_key::kLanguageRestart, -1);
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(host.events, std::vector<std::string>{"close links"});
    EXPECT_EQ(settings.readInt(settings_key::kLanguageRestart, -1), restartFlag);

    // Esc leaves the same way.
    host.events.clear();
    auto again = openDialog(Language::English);
    test::pressKey(again->control(id::kStartStop), Qt::Key_Escape);
    EXPECT_FALSE(again->isVisible());
    EXPECT_EQ(host.events, std::vector<std::string>{"close links"});
}

// Enter in the delay field presses no default button, so the window stays open and the counter
// keeps 3. Enter on a focused Clear presses Clear.
TEST_F(MainDialogTest, EnterPressesOnlyTheFocusedButton) {
    settings.writeInt(settings_key::kDownCount, 3);
    auto dialog = openDialog(Language::English);
    auto* delay = dialog->control(id::kDelayEdit);
    test::pressKey(delay, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(textOf(dialog->control(id::kCounter)), QStringLiteral("3"));

    auto* clear = dialog->control(id::kClear);
    clear->setFocus();
    test::pressKey(clear, Qt::Key_Return);
    EXPECT_EQ(textOf(dialog->control(id::kCounter)), QStringLiteral("0"));
    EXPECT_TRUE(dialog->isVisible());
}

// In both languages, running disables exactly these five controls and relabels Start/Stop.
// Start/Stop and Clear stay usable, and showRunning(false) enables the five again.
TEST_F(MainDialogTest, RunningLocksTheFiveSetUpControlsAndRelabelsStartStop) {
    const int locked[] = {id::kRepeatCheck, id::kDelayEdit, id::kComCombo, id::kBaudCombo, id::kLanguage};
    for (const Language language : {Language::English, Language::Chinese}) {
        auto dialog = openDialog(language);
        dialog->logic().showRunning(true);
        EXPECT_EQ(textOf(dialog->control(id::kStartStop)),
                  language == Language::English ? QStringLiteral("Stop") : QStringLiteral("停止升级"));
        for (const int control : locked) {
            EXPECT_FALSE(dialog->control(control)->isEnabled()) << control;
        }
        EXPECT_TRUE(dialog->control(id::kStartStop)->isEnabled());
        EXPECT_TRUE(dialog->control(id::kClear)->isEnabled());

        dialog->logic().showRunning(false);
        EXPECT_EQ(textOf(dialog->control(id::kStartStop)),
                  language == Language::English ? QStringLiteral("Start") : QStringLiteral("开始升级"));
        for (const int control : locked) {
            EXPECT_TRUE(dialog->control(control)->isEnabled()) << control;
        }
    }
}

TEST_F(MainDialogTest, TheAboutCommandOpensTheChineseAboutBox) {
    auto dialog = openDialog(Language::English);
    QString caption;
    QStringList texts;
    // Records the About box's caption and texts, then closes it with the button named "1" so the
    // modal loop returns.
    onModal = [&](QWidget& modal) {
        caption = modal.windowTitle();
        for (const auto* label : modal.findChildren<QLabel*>()) texts << label->text();
        auto* ok = modal.findChild<QPushButton*>(QStringLiteral("1"));
        ASSERT_NE(ok, nullptr);
        texts << ok->text();
        ok->click();
    };
    // A command other than the About command opens no modal.
    dialog->logic().onSysCommand(0xF060);  // any other system command opens nothing
    EXPECT_EQ(watcher.seen(), 0);
    dialog->logic().onSysCommand(0x0013);
    EXPECT_EQ(watcher.seen(), 1);
    // The About box is in Chinese even when the window is in English.
    EXPECT_EQ(caption, QStringLiteral("关于 Tarvik"));
    EXPECT_TRUE(texts.contains(QStringLiteral("Tarvik，版本 1.0")));
    EXPECT_TRUE(texts.contains(QStringLiteral("确定")));
}

}  // namespace
}  // namespace tarvik
