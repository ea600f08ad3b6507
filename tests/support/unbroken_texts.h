#pragma once

// Texts with no place to break, of every kind a user pastes or a backend sends, and
// the check that a label shows one inside the window: cut only between characters,
// with "…" where it is cut, and whole for the screen reader.

#include "shared/widgets/wrappable_text.h"
#include "tests/support/text_fit.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <vector>

namespace tovra {

struct UnbrokenText {
    const char *name;
    QString text;
};

inline const std::vector<UnbrokenText> &unbrokenTexts()
{
    static const std::vector<UnbrokenText> all = [] {
        QString token = QStringLiteral("tok_");
        while (QFontMetrics(QFont()).horizontalAdvance(token) < 700) {
            token += QStringLiteral("Zq7Xw3Kp");
        }
        return std::vector<UnbrokenText>{
            {"a sha256 digest", QStringLiteral("sha256:") + QStringLiteral("9f86d081884c7d65").repeated(4)},
            {"a token of 700 px", token},
            {"30 mathematical letters", QStringLiteral("\U0001D400\U0001D401\U0001D41A").repeated(10)},
            {"10,000 letters", QStringLiteral("abcdefghij").repeated(1000)},
            {"skin tones", QStringLiteral("\U0001F44D\U0001F3FD\U0001F44B\U0001F3FF").repeated(12)},
            {"flags", QStringLiteral("\U0001F1F7\U0001F1FA\U0001F1FA\U0001F1F8\U0001F1EA\U0001F1F8").repeated(8)},
            {"a ZWJ family", QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466").repeated(20)},
            {"combining marks", QStringLiteral("e\u0301a\u0308\u0323n\u0303").repeated(25)},
        };
    }();
    return all;
}

inline bool atCharacterBoundary(const QString &text, qsizetype at)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(at);
    return finder.isAtBoundary();
}

// `label` shows `whole` (a text with no spaces) inside `window`: its right edge
// inside, no line wider than the label, every line break and the cut between two
// characters, "…" where it is cut (the tooltip then holds the whole text), and the
// whole text as its accessible name.
inline void expectShownWholeOrCut(const QWidget *window, const QLabel *label, const QString &whole)
{
    ASSERT_NE(label, nullptr);
    SCOPED_TRACE(label->objectName().toStdString());
    const QRect box(label->mapTo(window, QPoint(0, 0)), label->size());
    EXPECT_GE(box.left(), 0);
    EXPECT_LE(box.right(), window->width() - 1) << "the label runs past the window";
    EXPECT_EQ(label->accessibleName(), whole) << "the whole text for the screen reader";
    const int room = label->contentsRect().width() - 2 * label->margin();
    // Each line as the label lays it out: its own breaks as line separators.
    QLabel lines;
    lines.setFont(label->font());
    lines.setWordWrap(label->wordWrap());
    lines.setText(QString(label->text()).replace(QLatin1Char('\n'), QChar::LineSeparator));
    EXPECT_LE(widestWrappedLine(&lines, room), room + 0.5) << "a line wider than its label";
    expectWrapsOnlyBetweenCharacters(label->text());
    QString shown = withoutWrapPoints(label->text());
    for (qsizetype at = shown.indexOf(QLatin1Char('\n')); at >= 0; at = shown.indexOf(QLatin1Char('\n'))) {
        EXPECT_TRUE(atCharacterBoundary(whole, at)) << "a line ends inside a character, at " << at;
        shown.remove(at, 1);
    }
    if (shown == whole) {
        return;
    }
    const qsizetype ellipsis = shown.indexOf(QChar(0x2026));
    ASSERT_GE(ellipsis, 0) << "cut without an ellipsis";
    const QString head = shown.left(ellipsis);
    const QString tail = shown.mid(ellipsis + 1);
    EXPECT_TRUE(whole.startsWith(head) && whole.endsWith(tail)) << "the shown parts are the text's own";
    EXPECT_TRUE(atCharacterBoundary(whole, head.size())) << "cut inside a character after " << head.size();
    EXPECT_TRUE(atCharacterBoundary(whole, whole.size() - tail.size())) << "resumed inside a character";
    EXPECT_EQ(label->toolTip(), whole) << "a cut text is whole in its tooltip";
}

} // namespace tovra
