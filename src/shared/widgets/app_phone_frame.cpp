#include "shared/widgets/app_phone_frame.h"

#include <algorithm>

namespace tovra {

AppPhoneFrame::AppPhoneFrame(QWidget *child, QWidget *parent)
    : QWidget(parent)
    , _child(child ? child : new QWidget)
{
    _child->setParent(this);
    place();
}

void AppPhoneFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void AppPhoneFrame::place()
{
    const int width = std::min(this->width(), kMaxWidth);
    _child->setGeometry((this->width() - width) / 2, 0, width, height());
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_app_phone_frame.cpp"
