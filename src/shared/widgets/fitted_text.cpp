#include "shared/widgets/fitted_text.h"

#include "core/text/grapheme_text.h"

#include <QEvent>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

namespace tovra {

namespace {

// The ellipsis Qt put at the start or the end of `shown`: "…", or "..." for a font
// without that character; empty when there is none.
QString ellipsisAtEnd(const QString &shown)
{
    if (shown.endsWith(QChar(0x2026))) {
        return QString(QChar(0x2026));
    }
    return shown.endsWith(QLatin1String("...")) ? QStringLiteral("...") : QString();
}

QString ellipsisAtStart(const QString &shown)
{
    if (shown.startsWith(QChar(0x2026))) {
        return QString(QChar(0x2026));
    }
    return shown.startsWith(QLatin1String("...")) ? QStringLiteral("...") : QString();
}

} // namespace

QString elidedToWidth(const QFontMetrics &metrics, const QString &text, Qt::TextElideMode mode, int width)
{
    const QString shown = metrics.elidedText(text, mode, width);
    if (shown == text || shown.isEmpty()) {
        return shown;
    }
    switch (mode) {
    case Qt::ElideRight: {
        const QString ellipsis = ellipsisAtEnd(shown);
        const QString head = shown.chopped(ellipsis.size());
        if (ellipsis.isEmpty() || !text.startsWith(head)) {
            return shown;
        }
        return text.left(graphemeBoundaryAtOrBefore(text, head.size())) + ellipsis;
    }
    case Qt::ElideLeft: {
        const QString ellipsis = ellipsisAtStart(shown);
        const QString tail = shown.mid(ellipsis.size());
        if (ellipsis.isEmpty() || !text.endsWith(tail)) {
            return shown;
        }
        return ellipsis + text.mid(graphemeBoundaryAtOrAfter(text, text.size() - tail.size()));
    }
    case Qt::ElideMiddle:
        for (const QString &ellipsis : {QString(QChar(0x2026)), QStringLiteral("...")}) {
            for (qsizetype at = shown.indexOf(ellipsis); at >= 0; at = shown.indexOf(ellipsis, at + 1)) {
                const QString head = shown.left(at);
                const QString tail = shown.mid(at + ellipsis.size());
                if (text.startsWith(head) && text.endsWith(tail) && head.size() + tail.size() < text.size()) {
                    return text.left(graphemeBoundaryAtOrBefore(text, head.size())) + ellipsis
                        + text.mid(graphemeBoundaryAtOrAfter(text, text.size() - tail.size()));
                }
            }
        }
        return shown;
    case Qt::ElideNone:
        break;
    }
    return shown;
}

QString clampedToLines(const QString &text, const QFont &font, int width, int maxLines)
{
    if (width <= 0 || maxLines <= 0 || text.isEmpty()) {
        return text;
    }
    const QFontMetrics metrics(font);
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qsizetype start = 0;
    for (QTextLine line = layout.createLine(); line.isValid() && start < text.size(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (int(lines.size()) + 1 == maxLines) {
            lines << elidedToWidth(metrics, text.mid(start).simplified(), Qt::ElideRight, width);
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
    return lines.join(QLatin1Char('\n'));
}

LineClampedLabel::LineClampedLabel(const QString &text, int maxLines, QWidget *parent)
    : QLabel(parent)
    , _full(text)
    , _maxLines(maxLines)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setMinimumWidth(1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(text);
}

void LineClampedLabel::setFullText(const QString &text)
{
    _full = text;
    _fit();
}

void LineClampedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    _fit();
}

void LineClampedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _fit();
    }
}

void LineClampedLabel::_fit()
{
    const int width = contentsRect().width() - 2 * margin();
    const QString shown = width > 1 ? clampedToLines(_full, font(), width, _maxLines) : _full;
    if (shown != text()) {
        setText(shown);
    }
}

} // namespace tovra
