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

}  // namespace

SettingsStore::SettingsStore(QString applicationName) : application(std::move(applicationName)) {}

QVariant SettingsStore::lookUp(const char* key) const {
    // QSettings forgets an unwritten change once its object is gone when there was no file.
    const auto held = unsaved.find(key);
    return held != unsaved.end() ? held->second : Section(application).value(key);
}

bool SettingsStore::write(const char* key, const QVariant& value) {
    unsaved[key] = value;
    Section section(application);
    for (const auto& [heldKey, heldValue] : unsaved) {
        section.set(heldKey, heldValue);
    }
    if (!section.sync()) {
        return false;
    }
    unsaved.clear();
    return true;
}

int SettingsStore::readInt(const char* key, int defaultValue) const {
    const QVariant stored = lookUp(key);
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

QString SettingsStore::readText(const char* key, const QString& defaultValue) const {
    const QVariant stored = lookUp(key);
    return stored.isValid() ? stored.toString() : defaultValue;
}

bool SettingsStore::writeInt(const char* key, int value) { return write(key, value); }

bool SettingsStore::writeText(const char* key, const QString& text) { return write(key, text); }

QString SettingsStore::filePath() const { return Section(application).fileName(); }

QString executableBaseName() { return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(); }

}  // namespace tarvik
