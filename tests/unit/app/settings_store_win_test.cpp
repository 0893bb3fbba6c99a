/*
 * On Windows the store keeps its values under a registry key of the current user, and these tests
 * check that key through the raw registry API. The fixture deletes the application's key before
 * and after each test and builds the full key path from the store's organisation, application and
 * section names. It can also write a string behind the store's back and read a value's registry
 * type. The tests cover values outliving the store object and their stored types, a second store
 * seeing another's writes, and which hand-written strings count as integers.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "app/settings_store.h"
#include "platform/windows/wide_text.h"

namespace tarvik {
namespace {

using win32::toWide;

// A settings key of the test's own, removed before and after.
class RegistrySettings : public ::testing::Test {
protected:
    void SetUp() override { removeKey(); }
    void TearDown() override { removeKey(); }

    std::wstring keyPath() const {
        return L"Software\\" + toWide(SettingsStore::kOrganization) + L"\\" + toWide(kApplication) + L"\\" +
               toWide(SettingsStore::kSection);
    }

    void removeKey() const {
        // Return codes are ignored, so an application key that does not exist yet is no failure.
        const std::wstring application = L"Software\\" + toWide(SettingsStore::kOrganization) + L"\\" + toWide(kApplication);
        RegDeleteTreeW(HKEY_CURRENT_USER, application.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, application.c_str());
    }

    // Sets a value behind the store's back, as another program or a person with regedit would.
    void putString(const char* name, const std::wstring& text) const {
        // The size is in bytes and counts the terminating null: a three-character string takes (3
        // + 1) × 2 = 8.
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, keyPath().c_str(), toWide(name).c_str(), REG_SZ, text.c_str(),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    // The raw value: its type and bytes.
    DWORD typeOf(const char* name) const {
        DWORD type = 0;
        // Null data and size pointers ask for the type alone; RRF_RT_ANY accepts a value of any
        // type, and a failed read returns type 0.
        EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, keyPath().c_str(), toWide(name).c_str(), RRF_RT_ANY, &type, nullptr,
                               nullptr),
                  ERROR_SUCCESS);
        return type;
    }

    static constexpr const char* kApplication = "tarvik-settings-test";
};

TEST_F(RegistrySettings, ValuesLiveInTheRegistryKeyOfTheApplicationAndSurviveTheStoreObject) {
    {
        SettingsStore store(kApplication);
        // With the key just removed, the default comes back; the expectation of 0 holds only while
        // settings_default::kDownCount is 0.
        EXPECT_EQ(store.readInt(settings_key::kDownCount, settings_default::kDownCount), 0);
        EXPECT_EQ(store.readText(settings_key::kComName, "none"), "none");
        EXPECT_TRUE(store.writeInt(settings_key::kDownCount, -7));
        EXPECT_TRUE(store.writeText(settings_key::kComName, "USB-SERIAL CH340 (COM3) \xE4\xB8\xB2\xE5\x8F\xA3"));
        // Here filePath names the registry key, not a file on disk.
        EXPECT_EQ(store.filePath(),
                  "HKEY_CURRENT_USER\\Software\\" + std::string(SettingsStore::kOrganization) +
                      "\\tarvik-settings-test\\TarvikInfo");
    }
    // Integers are stored as DWORD and text as a string, so -7 survives as a 32-bit value.
    EXPECT_EQ(typeOf(settings_key::kDownCount), static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(typeOf(settings_key::kComName), static_cast<DWORD>(REG_SZ));

    const SettingsStore again(kApplication);
    EXPECT_EQ(again.readInt(settings_key::kDownCount, 0), -7);
    EXPECT_EQ(again.readText(settings_key::kComName, ""), "USB-SERIAL CH340 (COM3) \xE4\xB8\xB2\xE5\x8F\xA3");
    // A number asked for as text reads as its digits.
    EXPECT_EQ(again.readText(settings_key::kDownCount, ""), "-7");
}

TEST_F(RegistrySettings, AStoreSeesWhatAnotherWroteAfterItWasMade) {
    // The reader exists before the writer writes, so its reading 3 shows each read goes to the
    // registry rather than to a copy taken earlier.
    const SettingsStore reader(kApplication);
    SettingsStore writer(kApplication);
    EXPECT_EQ(reader.readInt(settings_key::kBaud, settings_default::kBaud), settings_default::kBaud);
    ASSERT_TRUE(writer.writeInt(settings_key::kBaud, 3));
    EXPECT_EQ(reader.readInt(settings_key::kBaud, settings_default::kBaud), 3);
}

TEST_F(RegistrySettings, HandWrittenStringsReadAsIntegersOnlyWhenTheyAreDecimal) {
    struct Case {
        std::wstring stored;
        int expected;
    };
    const Case cases[] = {
        {L"12", 12}, {L"-3", -3}, {L"2147483647", 2147483647},
        {L"", 5}, {L"0x10", 5}, {L"12 ", 5}, {L"2147483648", 5}, {L"five", 5},
    };
    const SettingsStore store(kApplication);
    // One store reads after each direct write, so it must not cache. Only plain decimal within
    // range counts: a trailing space, hex, a word, an empty value and 2147483648 all fall back to
    // 5.
    for (const auto& c : cases) {
        putString(settings_key::kDelaySeconds, c.stored);
        EXPECT_EQ(store.readInt(settings_key::kDelaySeconds, 5), c.expected) << win32::toUtf8(c.stored);
    }
}

}  // namespace
}  // namespace tarvik
