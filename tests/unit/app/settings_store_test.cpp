/*
 * Tests SettingsStore's file backend through a fixture whose store is named after the running
 * test, so each test gets its own INI file under the configuration directory. The tests cover
 * where the file lives, round-tripping every key, defaults for missing or malformed values, that a
 * write reaches the file before it returns, that reads pick up another program's changes, and that
 * values are held in memory while the file cannot be written. fileText reads the raw file, so
 * checks see what is actually on disk rather than what the store reports.
 */
#include <climits>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "app/settings_store.h"
#include "ui_test_support.h"

namespace tarvik {
namespace {

class SettingsStoreTest : public ::testing::Test {
protected:
    SettingsStore store{test::applicationNameForTest()};

    QString fileText() const {
        QFile file(QString::fromStdString(store.filePath()));
        // A missing or unreadable file gives an empty string, so any contains() check on it fails.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

};

TEST_F(SettingsStoreTest, LivesUnderTheUserConfigurationDirectoryInOrganisationAndApplication) {
    // The path is the generic configuration location, then the organisation folder, then the
    // application name with .ini.
    const std::string expected = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
                                 "/应用程序向导生成的本地应用程序/" + store.applicationName() + ".ini";
    EXPECT_EQ(store.filePath(), expected);
    // Confirms that the XDG_CONFIG_HOME set in main took effect, so the tests never touch the
    // user's own settings.
    EXPECT_TRUE(store.filePath().starts_with(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()));
}

TEST_F(SettingsStoreTest, EveryKeyRoundTripsThroughTheFile) {
    const struct {
        const char* key;
        int value;
    } integers[] = {{settings_key::kDownCount, 2147483647}, {settings_key::kRepeat, 1},
                    {settings_key::kBaud, -1},              {settings_key::kDelaySeconds, 0},
                    {settings_key::kLanguageType, 7},       {settings_key::kLanguageRestart, INT_MIN}};
    // INT_MAX, INT_MIN, zero and a negative value check that the whole 32-bit range survives a
    // trip through text and back.
    for (const auto& row : integers) {
        store.writeInt(row.key, row.value);
    }
    // Spaces, quotes, ';', '=', ',', '#' and non-ASCII text are all things an INI file could
    // misread, so this value tests the store's quoting.
    const std::string portText = "USB-SERIAL CH340 (ttyUSB0), 端口 #1; a=b \"q\"";
    store.writeText(settings_key::kComName, portText);

    // A second store of the same name stands for the next run of the program.
    const SettingsStore nextRun(store.applicationName());
    for (const auto& row : integers) {
        // 12345 is stored by no row, so a missing key cannot pass as a match.
        EXPECT_EQ(nextRun.readInt(row.key, 12345), row.value) << row.key;
    }
    EXPECT_EQ(nextRun.readText(settings_key::kComName, ""), portText);
    // The values go under the [TarvikInfo] section of the file.
    EXPECT_TRUE(fileText().contains(QStringLiteral("[TarvikInfo]")));
}

TEST_F(SettingsStoreTest, MissingValuesGiveTheDefault) {
    EXPECT_EQ(store.readInt(settings_key::kBaud, 9), 9);
    EXPECT_EQ(store.readText(settings_key::kComName, "none"), "none");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(store.filePath()))) << "reading must not create the file";
}

TEST_F(SettingsStoreTest, AValueThatIsNotA32BitIntegerGivesTheDefault) {
    const struct {
        const char* stored;
        int expected;
    } rows[] = {
        {"42", 42},         {"-7", -7},        {"abc", 5},  {"12abc", 5},         {"", 5},
        {"0x10", 5},        {"1.5", 5},        {"1,2", 5},  {"2147483648", 5},    {"-2147483649", 5},
        {"2147483647", INT_MAX},
    };
    // Only plain decimal within 32 bits counts: hex, fractions, trailing letters, an empty value,
    // and one past either limit (2147483648, -2147483649) all give the default 5.
    for (const auto& row : rows) {
        // The file is replaced once per row; writeSettingsFile makes each version longer, so the
        // store notices the change even within one millisecond.
        test::writeSettingsFile(store, QStringLiteral("[TarvikInfo]\nAUTOTIME=%1\n").arg(QString::fromUtf8(row.stored)));
        EXPECT_EQ(store.readInt(settings_key::kDelaySeconds, 5), row.expected) << "stored: " << row.stored;
    }
}

TEST_F(SettingsStoreTest, AWriteIsInTheFileWhenItReturns) {
    // The program may be killed right after counting an upgrade.
    store.writeInt(settings_key::kDownCount, 31);
    // fileText reads the disk directly, so this passes only if writeInt wrote the file before
    // returning.
    EXPECT_TRUE(fileText().contains(QStringLiteral("DOWNCNT=31"))) << fileText().toStdString();
    store.writeText(settings_key::kComName, "ttyS0");
    EXPECT_TRUE(fileText().contains(QStringLiteral("COMNAME=ttyS0"))) << fileText().toStdString();
}

TEST_F(SettingsStoreTest, ReadsSeeWhatAnotherProgramWroteMeanwhile) {
    store.writeInt(settings_key::kLanguageType, 0);
    EXPECT_EQ(store.readInt(settings_key::kLanguageType, 9), 0);
    // The store has already read 0, so reading 17 next shows that it does not serve the older
    // value from memory.
    test::writeSettingsFile(store, QStringLiteral("[TarvikInfo]\nlanguageType=17\n"));
    EXPECT_EQ(store.readInt(settings_key::kLanguageType, 9), 17);
}

TEST_F(SettingsStoreTest, AFileThatCannotBeWrittenLeavesTheValuesInMemoryUntilItCanBe) {
    // A folder where the file should be: not even root can write it.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(store.filePath())));
    // Each write reports false, yet the reads below give 9 and ttyS1: the newest value per key is
    // kept in memory and read back from there.
    EXPECT_FALSE(store.writeInt(settings_key::kDownCount, 8));
    EXPECT_FALSE(store.writeText(settings_key::kComName, "ttyS1"));
    EXPECT_FALSE(store.writeInt(settings_key::kDownCount, 9));
    EXPECT_EQ(store.readInt(settings_key::kDownCount, 0), 9);
    EXPECT_EQ(store.readText(settings_key::kComName, ""), "ttyS1");

    // Once the file can be written, the next write stores what was held back with it.
    ASSERT_TRUE(QDir(QString::fromStdString(store.filePath())).removeRecursively());
    // A write to an unrelated key (AUTO) succeeds and takes the held DOWNCNT and COMNAME values
    // into the file with it.
    EXPECT_TRUE(store.writeInt(settings_key::kRepeat, 1));
    EXPECT_TRUE(fileText().contains(QStringLiteral("DOWNCNT=9"))) << fileText().toStdString();
    EXPECT_TRUE(fileText().contains(QStringLiteral("COMNAME=ttyS1"))) << fileText().toStdString();
    EXPECT_TRUE(fileText().contains(QStringLiteral("AUTO=1"))) << fileText().toStdString();

    // Nothing is held any more: what another program writes now is what is read.
    test::writeSettingsFile(store, QStringLiteral("[TarvikInfo]\nDOWNCNT=40\n"));
    // Reading 40 rather than the held 9 shows the held values were dropped once written, so the
    // file decides again.
    EXPECT_EQ(store.readInt(settings_key::kDownCount, 0), 40);
}

}  // namespace
}  // namespace tarvik
