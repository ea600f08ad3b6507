#pragma once

// The check that every text a screen shows is whole: run over each picture the
// screen tests save.

#include "shared/widgets/fitted_text.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <gtest/gtest.h>

#include <algorithm>

namespace tovra {

// The widest line of `label`'s text when it is laid out the way the label wraps
// it: a word longer than the label (an e-mail address) sticks out on its line.
inline qreal widestWrappedLine(const QLabel *label, qreal width)
{
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    qreal widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return widest;
}

// The first ancestor up to `window` that cuts off part of `widget` (a block
// shorter than what it holds), or null. A scrolled page's viewport cuts on
// purpose: the search ends there.
inline const QWidget *cuttingAncestor(const QWidget *widget, const QWidget *window)
{
    for (const QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea *>(parent)
            || qobject_cast<const QAbstractScrollArea *>(parent->parentWidget())) {
            return nullptr; // the area itself, or its viewport
        }
        if (!parent->rect().contains(QRect(widget->mapTo(parent, QPoint(0, 0)), widget->size()))) {
            return parent;
        }
        if (parent == window) {
            break;
        }
    }
    return nullptr;
}

inline void expectNotCutOff(const QWidget *widget, const QWidget *window)
{
    if (const QWidget *cut = cuttingAncestor(widget, window)) {
        ADD_FAILURE() << "cut off by " << cut->metaObject()->className() << " " << cut->objectName().toStdString();
    }
}

// The places to wrap (zero-width spaces) in `shown` fall only between characters as
// the reader sees them (grapheme clusters of the text without them): a place inside
// a surrogate pair, before a combining mark or a skin tone, or between the two
// halves of a flag breaks the character apart where the line ends.
inline void expectWrapsOnlyBetweenCharacters(const QString &shown)
{
    QString text;
    QList<qsizetype> places;
    for (const QChar c : shown) {
        if (c == QChar(0x200B)) {
            places.append(text.size());
        } else {
            text.append(c);
        }
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (const qsizetype at : places) {
        finder.setPosition(at);
        EXPECT_TRUE(finder.isAtBoundary()) << "a place to wrap inside a character, at " << at;
    }
}

// A push button's label (its icon, the gap and its text) fits the room its style
// leaves inside the border and padding: wider, it runs over the pill's rounded ends
// and is cut at both of them.
inline void expectLabelInsidePill(const QPushButton *button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    option.features = button->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
    const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    int needed = button->fontMetrics().horizontalAdvance(button->text());
    if (!button->icon().isNull()) {
        needed += button->iconSize().width() + 4;
    }
    EXPECT_LE(needed, room.width()) << "the label is wider than the room inside its button ("
                                    << room.width() << " of " << button->width() << ")";
}

// Every shown label and button of `root` shows its whole text inside `window`:
// nothing past the window's sides, nothing cut off by the block that holds it,
// no line wider than its label, no wrapped text taller than its label, no place to
// wrap inside a character; a label cut with an ellipsis on purpose has the whole
// text as its tooltip. Inside a scrolled page only the sides matter.
inline void expectTextsFit(QWidget *window, QWidget *root)
{
    ASSERT_NE(root, nullptr);
    const QRect windowRect = window->rect();
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || label->textFormat() == Qt::RichText) {
            continue;
        }
        SCOPED_TRACE(label->objectName().toStdString() + " " + label->text().toStdString());
        const QRect box(label->mapTo(window, QPoint(0, 0)), label->size());
        expectWrapsOnlyBetweenCharacters(label->text());
        EXPECT_GE(box.left(), windowRect.left());
        EXPECT_LE(box.right(), windowRect.right());
        expectNotCutOff(label, window);
        if (auto *fitted = qobject_cast<FittedLabel *>(label)) {
            if (fitted->isElided()) {
                EXPECT_EQ(fitted->toolTip(), fitted->fullText()) << "the whole text is the tooltip";
            }
            EXPECT_EQ(fitted->accessibleName(), fitted->fullText()) << "the whole text is the accessible name";
            if (fitted->maxLines() != 0) {
                continue;
            }
        }
        const int room = label->contentsRect().width() - 2 * label->margin();
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            EXPECT_LE(widestWrappedLine(label, room), room + 0.5) << "a line is wider than its label";
        } else {
            EXPECT_GE(label->width(), label->sizeHint().width() - 1);
        }
    }
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty()) {
            continue;
        }
        SCOPED_TRACE(button->objectName().toStdString() + " " + button->text().toStdString());
        const QRect box(button->mapTo(window, QPoint(0, 0)), button->size());
        EXPECT_GE(box.left(), windowRect.left());
        EXPECT_LE(box.right(), windowRect.right());
        expectNotCutOff(button, window);
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width())
            << "the label is wider than its button";
        if (auto *push = qobject_cast<QPushButton *>(button)) {
            expectLabelInsidePill(push);
        }
    }
}

} // namespace tovra
