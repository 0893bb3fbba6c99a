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

    void write(const char* key, const QVariant& value) {
        settings.setValue(QString::fromUtf8(key), value);
        settings.sync();
    }

    QString fileName() const { return settings.fileName(); }

private:
    QSettings settings;
};

}  // namespace

SettingsStore::SettingsStore(QString applicationName) : application(std::move(applicationName)) {}

int SettingsStore::readInt(const char* key, int defaultValue) const {
    const QVariant stored = Section(application).value(key);
    switch (stored.typeId()) {
    case QMetaType::Int:
        // A value this process wrote, answered from QSettings' own cache.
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
    const QVariant stored = Section(application).value(key);
    return stored.isValid() ? stored.toString() : defaultValue;
}

void SettingsStore::writeInt(const char* key, int value) { Section(application).write(key, value); }

void SettingsStore::writeText(const char* key, const QString& text) { Section(application).write(key, text); }

QString SettingsStore::filePath() const { return Section(application).fileName(); }

QString executableBaseName() { return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(); }

}  // namespace tarvik
