/*
 * Keeps a widget's style sheet in step with the theme through a child object that filters the
 * widget's events and rebuilds the sheet from a stored function. Two helpers set a colour's
 * opacity.
 */
#include "shared/widgets/themed_style.h"

#include <QEvent>
#include <QWidget>

namespace tovra {

namespace {

const char *const kFilterName = "tovraThemedStyleSheet";

class ThemedStyleSheet : public QObject {
public:
    ThemedStyleSheet(QWidget *widget, std::function<QString()> style)
        : QObject(widget)
        , _style(std::move(style))
    {
        setObjectName(QString::fromLatin1(kFilterName));
        widget->installEventFilter(this);
        widget->setStyleSheet(_style());
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange && watched == parent()) {
            static_cast<QWidget *>(watched)->setStyleSheet(_style());
        }
        // The event is only observed: false lets the widget handle the language change itself.
        return false;
    }

private:
    std::function<QString()> _style;
};

} // namespace

void setThemedStyleSheet(QWidget *widget, std::function<QString()> style)
{
    // A later call replaces the earlier one.
    delete widget->findChild<QObject *>(QString::fromLatin1(kFilterName), Qt::FindDirectChildrenOnly);
    // The widget becomes the parent and owns the object, so no pointer is kept here.
    new ThemedStyleSheet(widget, std::move(style));
}

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(float(alpha));
    return colour;
}

QColor withStyleSheetAlpha(QColor colour, double alpha)
{
    // The cast drops the fraction: 0.5 gives 127.5 and so 127, not 128.
    colour.setAlpha(int(alpha * 255.0));
    return colour;
}

} // namespace tovra
