/*
 * Fits one line of text to the label's width, again on each change of text, size, font or style.
 * _full keeps the whole text, while QLabel's own text holds only what _fit last cut from it.
 */
#include "shared/widgets/elided_label.h"

#include "shared/widgets/fitted_text.h"

#include <QEvent>
#include <QFontMetrics>

namespace tovra {

ElidedLabel::ElidedLabel(const QString &text, Qt::TextElideMode mode, QWidget *parent)
    : QLabel(parent)
    , _mode(mode)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The width of the cut text must not steer the layout, since the layout's width decides the
    // cut.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString &text)
{
    _full = text;
    setAccessibleName(text);
    _fit();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QChar(0x2026)), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    _fit();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _fit();
    }
}

void ElidedLabel::_fit()
{
    // Without any room yet the whole text is set, uncut and without a tooltip.
    const int room = contentsRect().width() - 2 * margin();
    const QString shown = room > 0 ? elidedToWidth(fontMetrics(), _full, _mode, room) : _full;
    if (shown != text()) {
        setText(shown);
    }
    setToolTip(shown == _full ? QString() : _full);
}

} // namespace tovra
