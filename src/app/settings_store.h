#pragma once

#include <map>
#include <string>

#include <QString>
#include <QVariant>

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

// The per-user settings of one application name: an INI file under the user's configuration
// directory (XDG_CONFIG_HOME), one section, values read when needed and written at once.
//
// Nothing the file holds is cached here: every read opens the store afresh (QSettings reloads a
// file whose size or time changed), so a value written by another instance is seen; every write
// is in the file before it returns, so a program killed right afterwards keeps it. Only values
// the file could not take are held in memory, so the program goes on with them.
class SettingsStore {
public:
    static constexpr const char* kOrganization = "应用程序向导生成的本地应用程序";
    static constexpr const char* kSection = "TarvikInfo";

    explicit SettingsStore(QString applicationName);

    // The stored integer, or `defaultValue` when the value is missing or is not a decimal integer
    // in the 32-bit signed range.
    int readInt(const char* key, int defaultValue) const;
    // The stored text, or `defaultValue` when the value is missing.
    QString readText(const char* key, const QString& defaultValue) const;

    // True when the value reached the file. A store that cannot be written keeps the value in
    // memory instead: this object reads it back from there, and gives it (with every other value
    // still held back) to the file again at the next write.
    bool writeInt(const char* key, int value);
    bool writeText(const char* key, const QString& text);

    const QString& applicationName() const { return application; }
    // Where the values live (for people and tests; the program itself never needs it).
    QString filePath() const;

private:
    bool write(const char* key, const QVariant& value);
    QVariant lookUp(const char* key) const;

    QString application;
    // Values whose last write did not reach the file, by key.
    std::map<std::string, QVariant> unsaved;
};

// The executable's file name without its extension: the application name of the settings store
// and the caption of the program's message boxes. Needs a QCoreApplication.
QString executableBaseName();

}  // namespace tarvik
