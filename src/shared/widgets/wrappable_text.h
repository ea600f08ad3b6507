#pragma once

#include <QString>
#include <QStringView>

namespace tovra {

// A path or an e-mail address is one word to the line breaker: on a label narrower
// than it, it runs past the label's edge (and a layout that makes room for it past
// the window's). These give the breaker places to wrap, by zero-width spaces: after
// each of `separators`, and after every character of a run of more than
// kLongestUnbrokenRun characters without one (a run of that many fits the
// narrowest line such a text is shown on, even in wide letters). A character is a
// grapheme cluster: no place to wrap falls inside a surrogate pair or before a
// combining mark. Only for what is drawn: what is compared, copied or sent takes
// the text as it is.
inline constexpr int kLongestUnbrokenRun = 16;
QString wrappableAt(const QString &text, QStringView separators);

// At its folder separators and dots (a long folder name breaks at its dot first).
QString wrappablePath(const QString &path);
// At its "@" and dots.
QString wrappableAddress(const QString &address);

// The text as written, without the places to wrap that these added.
QString withoutWrapPoints(QString text);

} // namespace tovra
