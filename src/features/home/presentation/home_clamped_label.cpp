/*
 * Lays out and paints a plain text cut to a fixed number of lines, with an ellipsis at the end
 * when some of it is left over. _lines does the splitting for a given width; painting,
 * heightForWidth and isClamped all go through it, so the height asked for matches what is drawn.
 * Nothing is cached: each call lays the current text out again with the current font.
 */
#include "features/home/presentation/home_clamped_label.h"

#include "shared/widgets/fitted_text.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace tovra {

// A maxLines of 0 or less counts as 1. The Ignored horizontal policy lets a layout make the label
// narrower than its text, which is what brings the ellipsis into play.
HomeClampedLabel::HomeClampedLabel(int maxLines, QWidget *parent)
    : QLabel(parent)
    , _maxLines(std::max(1, maxLines))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(_maxLines > 1);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(_maxLines > 1);
    setSizePolicy(policy);
}

QStringList HomeClampedLabel::_lines(int width, bool *clamped) const
{
    const QFontMetrics metrics(font());
    const QString whole = text();
    QStringList lines;
    if (clamped) {
        *clamped = false;
    }
    if (width <= 0 || whole.isEmpty()) {
        return lines;
    }
    if (_maxLines == 1) {
        const QString elided = elidedToWidth(metrics, whole, Qt::ElideRight, width);
        if (clamped) {
            *clamped = elided != whole;
        }
        return {elided};
    }
    QTextLayout layout(whole, font());
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        // This is the last line allowed, so it takes the whole remainder instead of its wrapped
        // part. With _maxLines 2, lines holds one entry here and the elision covers everything
        // from the second line on.
        if (lines.size() + 1 == _maxLines) {
            const QString rest = whole.mid(line.textStart());
            const QString elided = elidedToWidth(metrics, rest.simplified(), Qt::ElideRight, width);
            // Compared with the simplified remainder, so that collapsed spaces alone do not count
            // as a cut.
            if (clamped) {
                *clamped = elided != rest.simplified();
            }
            lines << elided;
            break;
        }
        lines << whole.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

bool HomeClampedLabel::isClamped() const
{
    bool clamped = false;
    _lines(contentsRect().width(), &clamped);
    return clamped;
}

QSize HomeClampedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // Rounded up: a width of the rounded-down advance would elide the text.
    const int advance = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 1;
    return QSize(advance + margins.left() + margins.right(),
                 metrics.height() + margins.top() + margins.bottom());
}

QSize HomeClampedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(QStringLiteral("…")) * 2, metrics.height());
}

int HomeClampedLabel::heightForWidth(int width) const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // An empty text gives no lines but still keeps the height of one.
    const int lines = std::max<int>(1, int(_lines(width - margins.left() - margins.right()).size()));
    return lines * metrics.lineSpacing() + margins.top() + margins.bottom();
}

void HomeClampedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QRect box = contentsRect();
    const QFontMetrics metrics(font());
    const QStringList lines = _lines(box.width());
    const int total = int(lines.size()) * metrics.lineSpacing();
    // A text taller than the box starts at its top: 30 px for 40 px of lines gives -5, raised to
    // 0. The ascent is added because drawText places the baseline at y.
    int y = box.top() + std::max(0, (box.height() - total) / 2) + metrics.ascent();
    const bool centred = alignment() & Qt::AlignHCenter;
    for (const QString &line : lines) {
        const int x = centred ? box.left() + (box.width() - metrics.horizontalAdvance(line)) / 2 : box.left();
        painter.drawText(QPoint(x, y), line);
        y += metrics.lineSpacing();
    }
}

} // namespace tovra
