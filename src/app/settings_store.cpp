#include "app/settings_store.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

namespace tarvik {
namespace {

// One short-lived QSettings per access: QSettings re-reads a file that changed on disk when it is
// opened, while a long-lived object would answer from what it read earlier.
class Section {
public:
    explicit Section(const QString& application)
        : settings(QSettings::IniFormat, QSettings::UserScope, QString::fromUtf8(SettingsStore::kOrganization),
                   application) {
        settings.beginGroup(QString::fromUtf8(SettingsStore::kSection));
    }

    QVariant value(const char* key) { return settings.value(QString::fromUtf8(key)); }

    void set(const std::string& key, const QVariant& value) { settings.setValue(QString::fromStdString(key), value); }

    // False when the file could not be written (its folder is a file, the disk is full, ...).
    bool sync() {
        settings.sync();
        return settings.status() == QSettings::NoError;
    }

    QString fileName() const { return settings.fileName(); }

private:
    QSettings settings;
};

// What QSettings is given for a value this object holds: an integer stays one, as a value this
// process wrote is read back.
QVariant qtValue(const std::variant<std::monostate, int, std::string>& value) {
    if (const int* number = std::get_if<int>(&value)) {
        return *number;
    }
    if (const std::string* text = std::get_if<std::string>(&value)) {
        return QString::fromStdString(*text);
    }
    return {};
}

// The value held back for `key`, or else the stored one. QSettings forgets an unwritten change
// once its object is gone when there was no file.
QVariant lookUp(const std::variant<std::monostate, int, std::string>* held, const std::string& application,
                const char* key) {
    return held != nullptr ? qtValue(*held) : Section(QString::fromStdString(application)).value(key);
}

}  // namespace

SettingsStore::SettingsStore(std::string applicationName) : application(std::move(applicationName)) {}

const SettingsStore::Value* SettingsStore::heldBack(const char* key) const {
    const auto held = unsaved.find(key);
    return held != unsaved.end() ? &held->second : nullptr;
}

bool SettingsStore::write(const char* key, const Value& value) {
    unsaved[key] = value;
    Section section(QString::fromStdString(application));
    for (const auto& [heldKey, heldValue] : unsaved) {
        section.set(heldKey, qtValue(heldValue));
    }
    if (!section.sync()) {
        return false;
    }
    unsaved.clear();
    return true;
}

int SettingsStore::readInt(const char* key, int defaultValue) const {
    const QVariant stored = lookUp(heldBack(key), application, key);
    switch (stored.typeId()) {
    case QMetaType::Int:
        // A value this process wrote, answered from memory or QSettings' own cache.
        return stored.toInt();
    case QMetaType::QString: {
        bool isInteger = false;
        const int value = stored.toString().toInt(&isInteger, 10);
        return isInteger ? value : defaultValue;
    }
    default:
        // Missing, or not a single text (a comma in a hand-edited file makes a list).
        return defaultValue;
    }
}

std::string SettingsStore::readText(const char* key, const std::string& defaultValue) const {
    const QVariant stored = lookUp(heldBack(key), application, key);
    return stored.isValid() ? stored.toString().toStdString() : defaultValue;
}

bool SettingsStore::writeInt(const char* key, int value) { return write(key, value); }

bool SettingsStore::writeText(const char* key, const std::string& text) { return write(key, text); }

std::string SettingsStore::filePath() const {
    return Section(QString::fromStdString(application)).fileName().toStdString();
}

std::string executableBaseName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

}  // namespace tarvik
