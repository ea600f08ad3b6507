#pragma once

#include <QList>
#include <QString>

namespace tovra {

// A user's or an outside text is cut, elided and counted by what its reader sees as
// one character: a grapheme cluster (a surrogate pair, a letter with its combining
// marks, a flag's two regional indicators, a skin-toned or ZWJ-joined emoji). A cut
// anywhere else leaves half a character, or a different one, on screen.

// Where each cluster of `text` begins, then the text's end: one more entry than
// the text has clusters (just {0} for the empty text).
QList<qsizetype> graphemeBoundaries(const QString &text);

// How many characters the reader sees.
qsizetype graphemeCount(const QString &text);

// The UTF-16 length of the text's first `count` characters (the whole length when
// it has no more).
qsizetype graphemePrefixLength(const QString &text, qsizetype count);

// The first `count` characters of `text`.
QString graphemeLeft(const QString &text, qsizetype count);

// The last boundary at or before `position` (a UTF-16 index), so that a cut there
// keeps whole characters.
qsizetype graphemeBoundaryAtOrBefore(const QString &text, qsizetype position);
// The first boundary at or after `position`.
qsizetype graphemeBoundaryAtOrAfter(const QString &text, qsizetype position);

// The text in at most `limit` characters: a longer one keeps its first limit - 1
// (without the spaces they end in) and ends in "…".
QString graphemeElided(const QString &text, qsizetype limit);

} // namespace tovra
