/*
 * Counts, cuts and elides text by grapheme cluster. One helper walks the boundaries that Qt's
 * finder reports and hands them to a visitor, which ends the walk by returning false; the
 * functions differ in what their visitor keeps. Positions and lengths are UTF-16 indexes, so a
 * result can be passed straight to QString::left.
 */
#include "core/text/grapheme_text.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace tovra {

namespace {

constexpr QChar kEllipsis(0x2026);

// Calls `visit` with each boundary after 0, in order, until it gives false.
template <typename Visit>
void forEachBoundary(const QString &text, Visit visit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // Past the end the finder gives -1, which ends the loop: "ab" yields 1, 2, then -1.
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
        if (!visit(at)) {
            return;
        }
    }
}

} // namespace

QList<qsizetype> graphemeBoundaries(const QString &text)
{
    QList<qsizetype> boundaries{0};
    forEachBoundary(text, [&](qsizetype at) {
        boundaries.append(at);
        return true;
    });
    // For the empty text the last entry and the size are both 0, so the list stays {0}.
    if (boundaries.last() != text.size()) {
        boundaries.append(text.size());
    }
    return boundaries;
}

qsizetype graphemeCount(const QString &text)
{
    qsizetype count = 0;
    forEachBoundary(text, [&](qsizetype) {
        ++count;
        return true;
    });
    return count;
}

qsizetype graphemePrefixLength(const QString &text, qsizetype count)
{
    if (count <= 0) {
        return 0;
    }
    qsizetype length = text.size();
    qsizetype seen = 0;
    forEachBoundary(text, [&](qsizetype at) {
        if (++seen < count) {
            return true;
        }
        length = at;
        return false;
    });
    return length;
}

QString graphemeLeft(const QString &text, qsizetype count)
{
    return text.left(graphemePrefixLength(text, count));
}

qsizetype graphemeBoundaryAtOrBefore(const QString &text, qsizetype position)
{
    // A negative position needs no such case: the first boundary already exceeds it and 0 is
    // returned.
    if (position >= text.size()) {
        return text.size();
    }
    qsizetype last = 0;
    forEachBoundary(text, [&](qsizetype at) {
        if (at > position) {
            return false;
        }
        last = at;
        return true;
    });
    return last;
}

qsizetype graphemeBoundaryAtOrAfter(const QString &text, qsizetype position)
{
    if (position <= 0) {
        return 0;
    }
    qsizetype found = text.size();
    forEachBoundary(text, [&](qsizetype at) {
        if (at < position) {
            return true;
        }
        found = at;
        return false;
    });
    return found;
}

QString graphemeElided(const QString &text, qsizetype limit)
{
    if (limit <= 0) {
        return {};
    }
    // Measured at the full limit first, so a text that just fits stays whole. With limit 4, "abcd"
    // is returned as it is and "abcdef" becomes "abc…".
    const qsizetype whole = graphemePrefixLength(text, limit);
    if (whole >= text.size()) {
        return text;
    }
    QString kept = text.left(graphemePrefixLength(text, limit - 1));
    // Trailing spaces before the ellipsis only push it away from the words.
    while (!kept.isEmpty() && kept.back().isSpace()) {
        kept.chop(1);
    }
    return kept + kEllipsis;
}

} // namespace tovra
