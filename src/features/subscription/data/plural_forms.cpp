#include "features/subscription/data/plural_forms.h"

namespace tovra {

QString russianPlural(qint64 count, const QString &one, const QString &few, const QString &many)
{
    // The remainders are never negative (so -1 takes the many-form, as 99 does).
    const qint64 n = (count % 100 + 100) % 100;
    const qint64 lastDigit = n % 10;
    if (lastDigit == 1 && n != 11) {
        return one;
    }
    if (lastDigit >= 2 && lastDigit <= 4 && (n < 12 || n > 14)) {
        return few;
    }
    return many;
}

QString englishPlural(qint64 count, const QString &singular, const QString &plural)
{
    return count == 1 ? singular : plural;
}

} // namespace tovra
