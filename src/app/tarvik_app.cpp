#include "app/tarvik_app.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

namespace tarvik {

CTarvikApp::CTarvikApp(std::string applicationName) : settings(std::move(applicationName)) {}

int CTarvikApp::InitInstance(const MainDialogRun& runMainDialog) {
    // Number formatting and parsing follow one fixed locale, whatever the interface language.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    uiLanguage = languageFromSetting(settings.readInt(settings_key::kLanguageType, settings_default::kLanguageType));
    if (uiLanguage == Language::Chinese) {
        installQtTranslation();
    }
    return runMainDialog(uiLanguage, settings);
}

void CTarvikApp::installQtTranslation() {
    // Without the translation package the standard buttons stay English; nothing else changes.
    if (qtTranslator.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qtTranslator);
    }
}

}  // namespace tarvik
