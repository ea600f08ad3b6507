// The readers that pick fallback texts by language get English, as is: the targets
// load no translation table.
#include "app/app_strings.h"

namespace tovra {

LocalLanguage currentAppLanguage()
{
    return LocalLanguage::english;
}

QString translateCurrentAppString(const QString &text)
{
    return text;
}

QString currentAppText(const char *, const char *english)
{
    return QString::fromUtf8(english);
}

} // namespace tovra
