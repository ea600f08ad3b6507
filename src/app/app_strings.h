#pragma once

#include "app/app_language.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

namespace tovra {

// The current interface language. The settings state gives it (at its load and on
// every change), so that the texts stand below everything that uses them.
LocalLanguage currentAppLanguage();
void setCurrentAppLanguage(LocalLanguage language);
bool currentAppLanguageIsRussian();
// The one language pick: the Russian text as written when the interface is
// Russian, else the English text through the translation table.
QString currentAppText(const QString &russian, const QString &english);
QString currentAppText(const char *russian, const char *english); // UTF-8

// The table's text for `languageCode`, else `english` itself ("ru" and "en" have
// no entry; an unknown text stays English). Never gives Russian.
QString translateAppString(const QString &languageCode, const QString &english);
QString translateCurrentAppString(const QString &english);

// Fills "{0}", "{1}", ... with the values' text forms (a null value gives the
// empty text), in one pass over the template: a value's own text is never
// filled again, so a user's "{1}" survives. Placeholders without a value stay.
QString fillAppStringTemplate(const QString &text, const QVariantList &values);
// Looks the template up first, then fills it.
QString translateAppStringTemplate(const QString &languageCode, const QString &englishTemplate,
                                   const QVariantList &values);
QString translateCurrentAppStringTemplate(const QString &englishTemplate, const QVariantList &values);

// Labels of the main shell's tabs and of the settings tab, in one language.
class AppStrings {
public:
    explicit AppStrings(LocalLanguage language) : _language(language) {}
    // For the current language, read anew on every call.
    static AppStrings current();

    LocalLanguage language() const { return _language; }

    QString home() const;
    QString tariffs() const;
    QString settings() const;
    QString profile() const;
    QString connectionSection() const;
    QString autoConnect() const;
    QString autoConnectSubtitle() const;
    QString defaultServer() const;
    QString defaultServerSheetDescription() const;
    QString filtering() const;
    QString appsAndSites() const;
    QString networkSection() const;
    QString protocol() const;
    QString resilientConnection() const;
    QString resilientConnectionSubtitle() const;
    QString killSwitchSubtitle() const;
    QString gameMode() const;
    QString gameModeSubtitle() const;
    QString networkRules() const;
    QString networkRulesSubtitle() const;
    QString soonBadge() const;
    QString startupSafetySection() const;
    QString launchOnStartup() const;
    QString launchOnStartupSubtitle() const;
    QString notifications() const;
    QString notificationsSubtitle() const;
    QString interfaceSection() const;
    QString languageTitle() const;
    QString languageSheetDescription() const;
    QString themeTitle() const;
    QString themeSheetDescription() const;
    QString systemSection() const;
    QString checkIp() const;
    QString checkIpSubtitle() const;
    QString copyLogs() const;
    QString copyLogsSubtitle() const;
    QString resetVpnSettings() const;
    QString resetVpnSettingsSubtitle() const;
    QString supportTitle() const;
    QString cancel() const;
    QString close() const;

    QString languageModeTitle(LocalLanguage language) const;

    // The Russian text as written in Russian, else the English one through the table.
    QString pick(const QString &russian, const QString &english) const;

private:

    LocalLanguage _language;
};

} // namespace tovra
