#pragma once

#include <QString>

namespace tovra {

// The Russian word after a number: `one` for 1, 21, 101 ... (not 11), `few` for
// 2-4, 22-24 ... (not 12-14), `many` otherwise. Negative numbers follow their size.
QString russianPlural(qint64 count, const QString &one, const QString &few, const QString &many);
// English: the singular only for exactly 1.
QString englishPlural(qint64 count, const QString &singular, const QString &plural);

} // namespace tovra
