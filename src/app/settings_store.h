#pragma once

#include <map>
#include <string>
#include <variant>

namespace tarvik {

// Keys of the "TarvikInfo" section and what they default to when never written.
namespace settings_key {
inline constexpr const char* kDownCount = "DOWNCNT";                // integer, 0
inline constexpr const char* kRepeat = "AUTO";                      // integer, 0
inline constexpr const char* kBaud = "Baud";                        // integer, 9 (115200)
inline constexpr const char* kComName = "COMNAME";                  // text, empty
inline constexpr const char* kDelaySeconds = "AUTOTIME";            // integer, 5
inline constexpr const char* kLanguageType = "languageType";        // integer, 0 (Chinese)
inline constexpr const char* kLanguageRestart = "languageRestart";  // integer, 0
}  // namespace settings_key

namespace settings_default {
inline constexpr int kDownCount = 0;
inline constexpr int kRepeat = 0;
inline constexpr int kBaud = 9;
inline constexpr int kDelaySeconds = 5;
inline constexpr int kLanguageType = 0;
inline constexpr int kLanguageRestart = 0;
}  // namespace settings_default

// The per-user settings of one application name, one section, values read when needed and
// written at once. On Linux an INI file under the user's configuration directory
// (XDG_CONFIG_HOME); on Windows the registry key
// HKEY_CURRENT_USER\Software\<kOrganization>\<application name>\<kSection>, integers as DWORD
// values and texts as strings (a decimal string reads as an integer too). Texts are UTF-8 on both.
//
// Nothing the store holds is cached here: every read opens the store afresh (QSettings reloads a
// file whose size or time changed), so a value written by another instance is seen; every write
// is in the store before it returns, so a program killed right afterwards keeps it. Only values
// the store could not take are held in memory, so the program goes on with them.
class SettingsStore {
public:
    static constexpr const char* kOrganization = "应用程序向导生成的本地应用程序";
    static constexpr const char* kSection = "TarvikInfo";

    explicit SettingsStore(std::string applicationName);

    // The stored integer, or `defaultValue` when the value is missing or is not a decimal integer
    // in the 32-bit signed range.
    int readInt(const char* key, int defaultValue) const;
    // The stored text, or `defaultValue` when the value is missing.
    std::string readText(const char* key, const std::string& defaultValue) const;

    // True when the value reached the store. A store that cannot be written keeps the value in
    // memory instead: this object reads it back from there, and gives it (with every other value
    // still held back) to the store again at the next write.
    bool writeInt(const char* key, int value);
    bool writeText(const char* key, const std::string& text);

    const std::string& applicationName() const { return application; }
    // Where the values live: the INI file, or the registry key (for people and tests; the program
    // itself never needs it).
    std::string filePath() const;

private:
    using Value = std::variant<std::monostate, int, std::string>;
    bool write(const char* key, const Value& value);
    // The value held back for `key` because the store did not take it; null when none is.
    const Value* heldBack(const char* key) const;

    std::string application;
    // Values whose last write did not reach the store, by key.
    std::map<std::string, Value> unsaved;
};

// The executable's file name without its extension: the application name of the settings store
// and the caption of the program's message boxes. Needs a QCoreApplication on Linux.
std::string executableBaseName();

}  // namespace tarvik
