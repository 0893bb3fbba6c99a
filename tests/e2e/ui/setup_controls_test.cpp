// The controls that set up a run: the layout of each link mode, the port list with its saved
// choice, the rate list, the Repeat box and the delay edit.
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "ui/combo_list.h"
#include "upgrade_fixture.h"

namespace tarvik {
namespace {

namespace id = control_id;
using test::textOf;
using test::UpgradeDialogTest;
using test::waitUntil;
using test::world;

class SetupControlsTest : public UpgradeDialogTest {
protected:
    bool shown(int control) { return !dialog().control(control)->isHidden(); }
    void tickRepeat() { static_cast<QCheckBox*>(dialog().control(id::kRepeatCheck))->click(); }
    // The user moves the focus out of the delay edit after typing `text`.
    void typeDelay(const QString& text) {
        auto* edit = static_cast<QLineEdit*>(dialog().control(id::kDelayEdit));
        edit->setText(text);
        QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(edit, &leave);
    }
};

TEST_F(SetupControlsTest, EachLinkModeShowsItsControlsAndRepeatShowsTheDelayOnlyOverSerial) {
    const struct {
        std::uint8_t linkMode;
        int repeat;
        bool portAndRate;
        bool delay;
    } rows[] = {
        {1, 0, true, false},
        {1, 1, true, true},
        {0, 1, false, false},
        {0, 0, false, false},
    };
    for (const auto& row : rows) {
        settings.writeInt(settings_key::kRepeat, row.repeat);
        test::PackageSpec packageSpec = test::upgradePackage(row.linkMode);
        open(Language::English, packageSpec);
        const std::string where = "link mode " + std::to_string(row.linkMode) + ", AUTO " + std::to_string(row.repeat);
        for (const int control : {id::kComLabel, id::kComCombo, id::kBaudLabel, id::kBaudCombo}) {
            EXPECT_EQ(shown(control), row.portAndRate) << where << ", control " << control;
        }
        EXPECT_EQ(shown(id::kDelayLabel), row.delay) << where;
        EXPECT_EQ(shown(id::kDelayEdit), row.delay) << where;
        // Idle after the initialisation, every control free.
        EXPECT_EQ(textOf(dialog().control(id::kStartStop)), QStringLiteral("Start")) << where;
        for (const int control : {id::kRepeatCheck, id::kDelayEdit, id::kComCombo, id::kBaudCombo, id::kLanguage}) {
            EXPECT_TRUE(dialog().control(control)->isEnabled()) << where << ", control " << control;
        }

        // Clicking Repeat stores the box and, over serial alone, shows or hides the delay.
        tickRepeat();
        EXPECT_EQ(storedInt(settings_key::kRepeat), row.repeat == 0 ? 1 : 0) << where;
        const bool delayNow = row.portAndRate && row.repeat == 0;
        EXPECT_EQ(shown(id::kDelayLabel), delayNow) << where;
        EXPECT_EQ(shown(id::kDelayEdit), delayNow) << where;
    }
}

TEST(ComboListTest, EntriesAreKeptSortedIgnoringCase) {
    QComboBox list;
    for (const char* text : {"USB-Serial (ttyUSB1)", "port 10", "Port 2", "port 1", "usb-serial (ttyUSB0)", "PORT 1"}) {
        insertSorted(list, QString::fromUtf8(text));
    }
    QStringList order;
    for (int i = 0; i < list.count(); ++i) {
        order << list.itemText(i);
    }
    // Equal texts keep the order they came in.
    EXPECT_EQ(order, (QStringList{"port 1", "PORT 1", "port 10", "Port 2", "usb-serial (ttyUSB0)", "USB-Serial (ttyUSB1)"}));
}

TEST(ComboListTest, ThePrefixSearchStartsAfterTheGivenEntryAndComesBackToItLast) {
    QComboBox ports;
    ports.addItems({"port 1", "port 10", "port 2"});
    const struct {
        const char* text;
        int start;
        int found;
    } rows[] = {
        {"port 1", 0, 1},   // entry 1 begins with entry 0's text and is met first
        {"port 1", 1, 0},   // from entry 2 round to entry 0
        {"port 1", -1, 0},  // no start: the whole list from its first entry
        {"PORT 2", 0, 2},
        {"port 10", 1, 1},  // the start entry itself is looked at last
        {"port 3", 0, -1},
        {"port 10 ", 0, -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(findStringPrefix(ports, QString::fromUtf8(row.text), row.start), row.found)
            << row.text << " from " << row.start;
    }
    EXPECT_EQ(findStringPrefix(QComboBox(), QStringLiteral("port"), 0), -1);
}

TEST_F(SetupControlsTest, TheSavedPortIsFoundByItsBeginningAfterTheFirstEntry) {
    // The list's first and second entry, in the order the list keeps (sim9 comes after sim10).
    QString first = portText(addPort());
    QString second = portText(addPort());
    if (QString::compare(first, second, Qt::CaseInsensitive) > 0) {
        std::swap(first, second);
    }
    const struct {
        QString saved;
        QString selected;
    } rows[] = {
        {QString(), first},
        {first, first},
        {second.toUpper(), second},
        // The beginning of both: the search meets the second entry first.
        {QStringLiteral("simulated port ("), second},
        {QStringLiteral("Simulated Port (gone)"), first},
    };
    for (const auto& row : rows) {
        settings.writeText(settings_key::kComName, row.saved.toStdString());
        open(Language::English, test::upgradePackage(1));
        EXPECT_EQ(portListEntries(), (std::vector<QString>{first, second}));
        EXPECT_EQ(portList().currentText(), row.selected) << row.saved.toStdString();
        // Only the user's choice writes the setting.
        EXPECT_EQ(settings.readText(settings_key::kComName, "unset"), row.saved.toStdString());
    }
}

TEST_F(SetupControlsTest, ARefreshKeepsTheChosenPortWhileItIsListedAndFallsBackToTheFirst) {
    const std::string first = addPort();
    const std::string second = addPort();
    open(Language::English, test::upgradePackage(1));

    // The user picks the second port.
    test::pressKey(&portList(), Qt::Key_Down);
    ASSERT_EQ(portList().currentText(), portText(second));
    EXPECT_EQ(settings.readText(settings_key::kComName, ""), portText(second).toStdString());

    const std::string third = addPort();
    ASSERT_TRUE(waitUntil([&] { return portList().count() == 3; }));
    EXPECT_EQ(portList().currentText(), portText(second));

    world().removeSerialPort(second);
    ASSERT_TRUE(waitUntil([&] { return portList().count() == 2; }));
    EXPECT_EQ(portListEntries(), (std::vector<QString>{portText(first), portText(third)}));
    EXPECT_EQ(portList().currentText(), portText(first));
    EXPECT_EQ(settings.readText(settings_key::kComName, ""), portText(second).toStdString()) << "not rewritten";
    EXPECT_FALSE(dialog().logic().running());
}

TEST_F(SetupControlsTest, ARateChosenByTheUserIsStored) {
    open(Language::English, test::upgradePackage(1));
    auto* rates = static_cast<QComboBox*>(dialog().control(id::kBaudCombo));
    test::pressKey(rates, Qt::Key_Down);
    EXPECT_EQ(rates->currentText(), QStringLiteral("460800"));
    EXPECT_EQ(storedInt(settings_key::kBaud), 10);
    EXPECT_EQ(dialog().logic().baudSelection(), 10);
}

// Leaving the edit checks what it holds (the verdict of every kind of entry is the dialog
// logic's, tested with it); the edit keeps what was typed.
TEST_F(SetupControlsTest, LeavingTheDelayEditChecksItsEntryAndStoresTheDelay) {
    enum class Says { Nothing, FormatError, NotBelowZero };
    const struct {
        const char* typed;
        Says says;
        std::int32_t delay;  // what is in force and stored afterwards
    } rows[] = {
        {"7abc", Says::Nothing, 7},
        {"abc", Says::FormatError, 5},
        {"-3", Says::NotBelowZero, 5},
    };
    settings.writeInt(settings_key::kRepeat, 1);
    open(Language::English, test::upgradePackage(1));
    for (const auto& row : rows) {
        typeDelay(QStringLiteral("5"));
        host.messages.clear();
        settings.writeInt(settings_key::kDelaySeconds, -1);

        typeDelay(QString::fromUtf8(row.typed));
        std::vector<QString> expected;
        if (row.says == Says::FormatError) {
            expected.push_back(QStringLiteral("Format error"));
        } else if (row.says == Says::NotBelowZero) {
            expected.push_back(QStringLiteral("Delay must not be less than 0"));
        }
        EXPECT_EQ(host.messages, expected) << '"' << row.typed << '"';
        EXPECT_EQ(dialog().logic().delaySeconds(), row.delay) << '"' << row.typed << '"';
        EXPECT_EQ(storedInt(settings_key::kDelaySeconds), row.delay) << '"' << row.typed << '"';
        EXPECT_EQ(textOf(dialog().control(id::kDelayEdit)), QString::fromUtf8(row.typed)) << "kept as typed";
    }
}

}  // namespace
}  // namespace tarvik
