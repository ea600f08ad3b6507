#pragma once

#include <QString>
#include <QVariant>

namespace tovra {

// The one language pick of screens: the Russian text as written when the
// interface is Russian, else the English text through the translation table.
bool screenIsRussian();
QString screenText(const QString &russian, const QString &english);
QString screenText(const char *russian, const char *english); // UTF-8
// The same pick with the language fixed by the caller (a dialog keeps the one it
// opened in).
QString screenText(bool russian, const char *russianText, const char *english); // UTF-8
// As screenText, with "{0}" of the English template filled with `value`; the
// Russian text comes filled already.
QString screenTextWith(const QString &russian, const char *englishTemplate, const QVariant &value);

} // namespace tovra
