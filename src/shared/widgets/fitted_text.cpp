#include "shared/widgets/fitted_text.h"

#include "core/text/grapheme_text.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace tovra {

namespace {

constexpr QChar kBreakPoint(0x200B); // zero-width space: a place to wrap, drawn as nothing

// The text on one line: its line breaks as spaces.
QString oneLine(const QString &text)
{
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QChar::LineSeparator, QLatin1Char(' '));
    return line;
}

// `text` in at most `maxLines` lines of `width`, broken between words and, inside a
// word too long for a line, between characters; the last line elided on the right
// when text remains. The lines are joined by "\n".
FittedLabel::Fit clampedToLines(const QString &paragraph, const QFont &font, int width, int maxLines)
{
    const QString text = oneLine(paragraph);
    const QFontMetrics metrics(font);
    QStringList lines;
    bool elided = false;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qsizetype start = 0;
    for (QTextLine line = layout.createLine(); line.isValid() && start < text.size(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (int(lines.size()) + 1 == maxLines) {
            const QString rest = text.mid(start).simplified();
            const QString last = metrics.elidedText(rest, Qt::ElideRight, width);
            elided = last != rest;
            lines << last;
            break;
        }
        // A break inside a word falls between two characters, never inside one.
        qsizetype end = graphemeBoundaryAtOrBefore(text, line.textStart() + line.textLength());
        if (end <= start) {
            end = graphemeBoundaryAtOrAfter(text, start + 1);
        }
        lines << text.mid(start, end - start).trimmed();
        start = end;
    }
    layout.endLayout();
    return {lines.join(QLatin1Char('\n')), elided};
}

// `text` with places to wrap between the characters of every stretch the line
// breaker cannot break that is wider than `width` (a hash, a token, a long word in
// a script without spaces): the label's own word wrap then breaks it where the line
// ends, and everything else where it would anyway.
QString breakableToWidth(const QString &text, const QFontMetrics &metrics, int width)
{
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    QString out;
    qsizetype from = 0;
    for (qsizetype to = breaks.toNextBoundary(); to >= 0 && from < text.size(); to = breaks.toNextBoundary()) {
        const QString stretch = text.mid(from, to - from);
        qsizetype visible = stretch.size();
        while (visible > 0 && stretch.at(visible - 1).isSpace()) {
            --visible;
        }
        if (metrics.horizontalAdvance(stretch.left(visible)) <= width) {
            out += stretch;
        } else {
            const QList<qsizetype> starts = graphemeBoundaries(stretch);
            for (qsizetype j = 0; j + 1 < starts.size(); ++j) {
                if (j > 0 && starts[j] < visible) {
                    out += kBreakPoint;
                }
                out += QStringView(stretch).mid(starts[j], starts[j + 1] - starts[j]);
            }
        }
        from = to;
    }
    return out;
}

} // namespace

FittedLabel::FittedLabel(const QString &text, int maxLines, Qt::TextElideMode mode, QWidget *parent)
    : QLabel(parent)
    , _maxLines(std::max(0, maxLines))
    , _mode(mode)
{
    setTextFormat(Qt::PlainText);
    // Only the label of every line wraps by itself; a clamped one is given its lines.
    setWordWrap(_maxLines == 0);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(_maxLines != 1);
    setSizePolicy(policy);
    _full = text;
    setAccessibleName(text);
    _fit();
    if (_maxLines == 0) {
        // What is copied of a selection is the text as written, without the places to
        // wrap the label added (a copied hash or token must paste as it was sent).
        QClipboard *clipboard = QGuiApplication::clipboard();
        const auto clean = [this, clipboard](QClipboard::Mode mode) {
            const QString copied = clipboard->text(mode);
            if (copied.contains(kBreakPoint) && hasSelectedText() && copied == selectedText()) {
                clipboard->setText(QString(copied).remove(kBreakPoint), mode);
            }
        };
        connect(clipboard, &QClipboard::dataChanged, this, [clean] { clean(QClipboard::Clipboard); });
        connect(clipboard, &QClipboard::selectionChanged, this, [clean] { clean(QClipboard::Selection); });
    }
}

void FittedLabel::setFullText(const QString &text)
{
    if (text == _full) {
        return;
    }
    _full = text;
    setAccessibleName(text);
    _fit();
    updateGeometry();
}

int FittedLabel::_room(int width) const
{
    const QMargins margins = contentsMargins();
    return width - margins.left() - margins.right() - 2 * margin();
}

FittedLabel::Fit FittedLabel::_fitTo(int room) const
{
    if (room <= 0 || _full.isEmpty()) {
        return {_maxLines == 0 ? _full : oneLine(_full), false};
    }
    if (_maxLines == 0) {
        return {breakableToWidth(_full, fontMetrics(), room), false};
    }
    if (_maxLines == 1) {
        const QString line = oneLine(_full);
        const QString shown = fontMetrics().elidedText(line, _mode, room);
        return {shown, shown != line};
    }
    return clampedToLines(_full, font(), room, _maxLines);
}

void FittedLabel::_fit()
{
    // A label not on screen has no width of its own yet: it is fitted when shown.
    Fit fit = _fitTo(isVisible() ? _room(width()) : 0);
    _elided = fit.elided;
    if (fit.shown != text()) {
        QLabel::setText(fit.shown);
    }
    setToolTip(_elided ? _full : QString());
}

QSize FittedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    const int extra = margins.left() + margins.right() + 2 * margin();
    // Rounded up: a width of the rounded-down advance would elide the text.
    int width = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(oneLine(_full)))) + 1 + extra;
    if (_maxLines == 1) {
        return {width, QLabel::sizeHint().height()};
    }
    // A text of several lines asks for a paragraph's width; the layout decides.
    width = std::min(width, fontMetrics().averageCharWidth() * 40 + extra);
    return {width, heightForWidth(width)};
}

QSize FittedLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QChar(0x2026)) + margins.left() + margins.right() + 2 * margin(),
            fontMetrics().height() + margins.top() + margins.bottom() + 2 * margin()};
}

int FittedLabel::heightForWidth(int width) const
{
    if (_maxLines == 0) {
        return QLabel::heightForWidth(width);
    }
    const QMargins margins = contentsMargins();
    const int room = _room(width);
    const QString shown = room > 0 ? _fitTo(room).shown : oneLine(_full);
    const QRect box = fontMetrics().boundingRect(QRect(0, 0, std::max(room, 1), 1 << 20), Qt::AlignLeft | Qt::AlignTop,
                                                 shown.isEmpty() ? QStringLiteral(" ") : shown);
    return box.height() + margins.top() + margins.bottom() + 2 * margin();
}

void FittedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    _fit();
}

void FittedLabel::showEvent(QShowEvent *event)
{
    QLabel::showEvent(event);
    _fit();
}

void FittedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _fit();
        updateGeometry();
    }
}

} // namespace tovra
