// The readers that pick fallback texts by language get English, as is: the targets
// load no translation table.
#include "app/app_strings.h"

#include <QVariant>

namespace tovra {

LocalLanguage currentAppLanguage()
{
    return LocalLanguage::english;
}

QString translateCurrentAppString(const QString &text)
{
    return text;
}

QString languageCode(LocalLanguage)
{
    return QStringLiteral("en");
}

QString translateAppString(const QString &, const QString &english)
{
    return english;
}

QString currentAppText(const char *, const char *english)
{
    return QString::fromUtf8(english);
}

// "{1}", "{2}", ... filled in one pass, so a value's own text is never filled again.
QString translateCurrentAppStringTemplate(const QString &englishTemplate, const QVariantList &values)
{
    QString out;
    for (qsizetype i = 0; i < englishTemplate.size(); ++i) {
        const qsizetype close = englishTemplate.indexOf(QLatin1Char('}'), i);
        bool isNumber = false;
        const int index = englishTemplate.at(i) == QLatin1Char('{') && close > i
                              ? englishTemplate.mid(i + 1, close - i - 1).toInt(&isNumber)
                              : 0;
        if (isNumber && index >= 1 && index <= values.size()) {
            out += values.at(index - 1).toString();
            i = close;
        } else {
            out += englishTemplate.at(i);
        }
    }
    return out;
}

} // namespace tovra
