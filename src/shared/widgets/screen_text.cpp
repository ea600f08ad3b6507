/*
 * Forwards to the app's language helpers, so the language is looked up at each call; only the
 * overload taking a bool has the Russian branch chosen by its caller.
 */
#include "shared/widgets/screen_text.h"

#include "app/app_strings.h"

namespace tovra {

bool screenIsRussian()
{
    return currentAppLanguageIsRussian();
}

QString screenText(const QString &russian, const QString &english)
{
    return currentAppText(russian, english);
}

QString screenText(const char *russian, const char *english)
{
    return currentAppText(russian, english);
}

QString screenText(bool russian, const char *russianText, const char *english)
{
    // When `russian` is false, the English still goes through the current app language's
    // translation.
    return russian ? QString::fromUtf8(russianText) : translateCurrentAppString(QString::fromUtf8(english));
}

QString screenTextWith(const QString &russian, const char *englishTemplate, const QVariant &value)
{
    return screenIsRussian() ? russian : translateCurrentAppStringTemplate(QString::fromUtf8(englishTemplate), {value});
}

} // namespace tovra
