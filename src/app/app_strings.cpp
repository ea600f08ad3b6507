/*
 * Supplies the interface texts in the current language, which is one process-wide atomic value.
 * Russian texts are written at the call site and returned as they are; for the other languages the
 * English text serves as the key into AppTranslationTable, and is itself the answer when the table
 * has none. Templates take the same path and have their placeholders filled last. AppStrings does
 * the same for a fixed set of labels, but with the language it was built with rather than the
 * shared one.
 */
#include "app/app_strings.h"

#include "app/app_translation_table.h"

#include <atomic>

namespace tovra {

namespace {

// Read from worker threads too (texts of a background load).
std::atomic<LocalLanguage> g_currentLanguage{LocalLanguage::russian};

} // namespace

// These codes are also the keys of the translation table, so a changed code would silently turn
// that language's texts into English.
QString languageCode(LocalLanguage value)
{
    switch (value) {
    case LocalLanguage::russian: return QStringLiteral("ru");
    case LocalLanguage::english: return QStringLiteral("en");
    case LocalLanguage::spanish: return QStringLiteral("es");
    case LocalLanguage::portuguese: return QStringLiteral("pt");
    }
    // Reached only by a value outside the enumeration, such as a cast integer; it falls back to
    // the same language the application starts with.
    return QStringLiteral("ru");
}

LocalLanguage currentAppLanguage()
{
    // Relaxed order is enough because the language is a single value and no other data is
    // published through it. A reader on another thread may briefly see the previous language,
    // never a torn one.
    return g_currentLanguage.load(std::memory_order_relaxed);
}

void setCurrentAppLanguage(LocalLanguage language)
{
    g_currentLanguage.store(language, std::memory_order_relaxed);
}

QString translateAppString(const QString &languageCode, const QString &english)
{
    // A missing language and a missing text look the same here: both come back as an empty
    // optional and give the English text.
    return AppTranslationTable::instance().lookup(languageCode, english).value_or(english);
}

bool currentAppLanguageIsRussian()
{
    return currentAppLanguage() == LocalLanguage::russian;
}

// The Russian check has to come first, because the table holds no Russian and a lookup would
// answer in English.
QString currentAppText(const QString &russian, const QString &english)
{
    return currentAppLanguageIsRussian() ? russian : translateCurrentAppString(english);
}

QString currentAppText(const char *russian, const char *english)
{
    return currentAppText(QString::fromUtf8(russian), QString::fromUtf8(english));
}

// Callers that have a Russian text should use currentAppText instead: while the interface is
// Russian, this one returns the English text unchanged.
QString translateCurrentAppString(const QString &english)
{
    return translateAppString(languageCode(currentAppLanguage()), english);
}

// Copies the template from left to right, replacing each valid placeholder on the way. With "{0}
// of {1}" and the values "{1}" and 5, the brace at position 0 gives end 2 and one digit, so value
// 0 is appended and scanning resumes at 3. The result is "{1} of 5": the inserted "{1}" is in the
// output, which is never scanned.
QString fillAppStringTemplate(const QString &text, const QVariantList &values)
{
    QString filled;
    filled.reserve(text.size());
    qsizetype position = 0;
    while (position < text.size()) {
        const QChar character = text.at(position);
        if (character == QLatin1Char('{')) {
            qsizetype end = position + 1;
            // isDigit() also accepts decimal digits of other scripts; the bound keeps the index to
            // ASCII 0 to 9.
            while (end < text.size() && text.at(end).isDigit() && text.at(end).unicode() < 0x80) {
                ++end;
            }
            const qsizetype digits = end - position - 1;
            // "{0}" has one digit and passes, while "{01}" has two with a zero in front and stays
            // as text, so each index has one spelling.
            const bool leadingZero = digits > 1 && text.at(position + 1) == QLatin1Char('0');
            // The end check comes before text.at(end), as a template may stop right after the
            // digits, like "{1".
            if (digits > 0 && !leadingZero && end < text.size() && text.at(end) == QLatin1Char('}')) {
                bool ok = false;
                // A number too large for 64 bits clears ok and yields 0; without the flag,
                // "{99999999999999999999}" would be filled with the first value.
                const qsizetype index = text.mid(position + 1, digits).toLongLong(&ok);
                if (ok && index < values.size()) {
                    const QVariant &value = values.at(index);
                    if (!value.isNull()) {
                        filled += value.toString();
                    }
                    // Moves past the closing brace and skips the plain copy below; a null value
                    // also gets here, so its placeholder disappears.
                    position = end + 1;
                    continue;
                }
            }
        }
        // Ordinary characters and the opening brace of a rejected placeholder both land here.
        // Advancing by one lets a placeholder inside be found: "{{0}" with the value 7 gives "{7".
        filled += character;
        ++position;
    }
    return filled;
}

QString translateAppStringTemplate(const QString &languageCode, const QString &englishTemplate,
                                   const QVariantList &values)
{
    // The key is the template with its placeholders still in it; filling first would produce a
    // text the table does not know. It also lets a translation put "{1}" before "{0}".
    return fillAppStringTemplate(translateAppString(languageCode, englishTemplate), values);
}

QString translateCurrentAppStringTemplate(const QString &englishTemplate, const QVariantList &values)
{
    return translateAppStringTemplate(languageCode(currentAppLanguage()), englishTemplate, values);
}

// The result keeps its language, so an object held across a language change goes on giving the old
// texts; ask for a new one instead.
AppStrings AppStrings::current()
{
    return AppStrings(currentAppLanguage());
}

QString AppStrings::pick(const QString &russian, const QString &english) const
{
    // Uses the object's own language, so all labels from one object agree even if the current
    // language changes meanwhile.
    return _language == LocalLanguage::russian ? russian : translateAppString(languageCode(_language), english);
}

// In each label below, the English literal is both the visible text and the table key. Rewording
// it without changing the table's "en" entry makes the Spanish and Portuguese labels fall back to
// English.
QString AppStrings::home() const { return pick(QStringLiteral("Главная"), QStringLiteral("Home")); }
QString AppStrings::tariffs() const { return pick(QStringLiteral("Тарифы"), QStringLiteral("Plans")); }
QString AppStrings::settings() const { return pick(QStringLiteral("Настройки"), QStringLiteral("Settings")); }
QString AppStrings::profile() const { return pick(QStringLiteral("Профиль"), QStringLiteral("Profile")); }
QString AppStrings::connectionSection() const
{
    return pick(QStringLiteral("Подключение"), QStringLiteral("Connection"));
}
QString AppStrings::autoConnect() const
{
    return pick(QStringLiteral("Автоподключение"), QStringLiteral("Auto-connect"));
}
QString AppStrings::autoConnectSubtitle() const
{
    return pick(QStringLiteral("Подключать VPN при запуске"), QStringLiteral("Connect VPN on launch"));
}
QString AppStrings::defaultServer() const { return pick(QStringLiteral("Сервер"), QStringLiteral("Server")); }
QString AppStrings::defaultServerSheetDescription() const
{
    return pick(QStringLiteral("Выберите сервер для подключения по умолчанию."),
                QStringLiteral("Choose the default connection server."));
}
QString AppStrings::filtering() const
{
    return pick(QStringLiteral("Фильтрация приложений"), QStringLiteral("App filtering"));
}
QString AppStrings::appsAndSites() const
{
    return pick(QStringLiteral("Приложения через VPN или напрямую"), QStringLiteral("Apps through VPN or directly"));
}
QString AppStrings::networkSection() const
{
    return pick(QStringLiteral("Сеть и протокол"), QStringLiteral("Network and protocol"));
}
QString AppStrings::protocol() const { return pick(QStringLiteral("Протокол"), QStringLiteral("Protocol")); }
QString AppStrings::resilientConnection() const
{
    return pick(QStringLiteral("Устойчивое подключение"), QStringLiteral("Resilient connection"));
}
QString AppStrings::resilientConnectionSubtitle() const
{
    return pick(QStringLiteral("Для мобильных сетей"), QStringLiteral("For mobile networks"));
}
QString AppStrings::killSwitchSubtitle() const
{
    return pick(QStringLiteral("Блокировать интернет при обрыве"), QStringLiteral("Block internet if VPN drops"));
}
QString AppStrings::gameMode() const { return pick(QStringLiteral("Игровой режим"), QStringLiteral("Game mode")); }
QString AppStrings::gameModeSubtitle() const
{
    return pick(QStringLiteral("Быстрый маршрут и меньше задержка"), QStringLiteral("Faster route and lower latency"));
}
QString AppStrings::networkRules() const
{
    return pick(QStringLiteral("Правила сети"), QStringLiteral("Network rules"));
}
QString AppStrings::networkRulesSubtitle() const
{
    // The hyphen in "Wi‑Fi" is U+2011, which keeps the word on one line.
    return pick(QStringLiteral("Wi\u2011Fi, мобильная сеть и роуминг"),
                QStringLiteral("Wi\u2011Fi, mobile data, and roaming"));
}
QString AppStrings::soonBadge() const { return pick(QStringLiteral("скоро"), QStringLiteral("soon")); }
QString AppStrings::startupSafetySection() const { return pick(QStringLiteral("Приложение"), QStringLiteral("App")); }
QString AppStrings::launchOnStartup() const
{
    return pick(QStringLiteral("Запуск при старте"), QStringLiteral("Launch on startup"));
}
QString AppStrings::launchOnStartupSubtitle() const
{
    return pick(QStringLiteral("Открывать вместе с системой"), QStringLiteral("Open with the system"));
}
QString AppStrings::notifications() const
{
    return pick(QStringLiteral("Уведомления"), QStringLiteral("Notifications"));
}
QString AppStrings::notificationsSubtitle() const
{
    return pick(QStringLiteral("Сервисные уведомления Tovra"), QStringLiteral("Tovra service notifications"));
}
QString AppStrings::interfaceSection() const
{
    return pick(QStringLiteral("Интерфейс"), QStringLiteral("Interface"));
}
QString AppStrings::languageTitle() const { return pick(QStringLiteral("Язык"), QStringLiteral("Language")); }
QString AppStrings::languageSheetDescription() const
{
    return pick(QStringLiteral("Выберите язык интерфейса приложения."),
                QStringLiteral("Choose the app interface language."));
}
QString AppStrings::themeTitle() const { return pick(QStringLiteral("Тема"), QStringLiteral("Theme")); }
QString AppStrings::themeSheetDescription() const
{
    return pick(QStringLiteral("Выберите внешний вид приложения."), QStringLiteral("Choose the app appearance."));
}
QString AppStrings::systemSection() const
{
    return pick(QStringLiteral("Диагностика"), QStringLiteral("Diagnostics"));
}
QString AppStrings::checkIp() const { return pick(QStringLiteral("Проверить IP"), QStringLiteral("Check IP")); }
QString AppStrings::checkIpSubtitle() const
{
    return pick(QStringLiteral("Текущий IP и страна подключения"), QStringLiteral("Current IP and connection country"));
}
QString AppStrings::copyLogs() const { return pick(QStringLiteral("Скопировать логи"), QStringLiteral("Copy logs")); }
QString AppStrings::copyLogsSubtitle() const
{
    return pick(QStringLiteral("Техническая информация для поддержки"),
                QStringLiteral("Technical information for support"));
}
QString AppStrings::resetVpnSettings() const
{
    return pick(QStringLiteral("Сбросить настройки VPN"), QStringLiteral("Reset VPN settings"));
}
QString AppStrings::resetVpnSettingsSubtitle() const
{
    return pick(QStringLiteral("Вернуть параметры подключения"), QStringLiteral("Restore connection settings"));
}
QString AppStrings::supportTitle() const { return pick(QStringLiteral("Поддержка"), QStringLiteral("Support")); }
QString AppStrings::cancel() const { return pick(QStringLiteral("Отмена"), QStringLiteral("Cancel")); }
QString AppStrings::close() const { return pick(QStringLiteral("Закрыть"), QStringLiteral("Close")); }

// The argument is the language being named, while the object's language decides the wording, which
// matters for Russian alone: an English interface shows "Russian", a Russian one "Русский". The
// other three are named in their own language everywhere.
QString AppStrings::languageModeTitle(LocalLanguage language) const
{
    switch (language) {
    case LocalLanguage::russian: return pick(QStringLiteral("Русский"), QStringLiteral("Russian"));
    case LocalLanguage::english: return QStringLiteral("English");
    case LocalLanguage::spanish: return QStringLiteral("Español");
    case LocalLanguage::portuguese: return QStringLiteral("Português");
    }
    return QStringLiteral("English");
}

} // namespace tovra
