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
