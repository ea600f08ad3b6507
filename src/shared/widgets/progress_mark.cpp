/*
 * Paints a turning three-quarter ring and builds the loading views that show it or a busy bar. An
 * endless animation, one second a turn, feeds the angle and asks for a repaint. It runs only while
 * the mark is visible and motion is not reduced: showing the mark and a changed preference both go
 * through _updateMotion, and hiding it stops the animation.
 */
#include "shared/widgets/progress_mark.h"

#include "engine/ui/snack_bar.h"
#include "engine/ui/theme_roles.h"
#include "shared/widgets/motion_preferences.h"

#include <QPainter>

#include <QProgressBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace tovra {

ProgressMark::ProgressMark(int size, QWidget *parent)
    : QWidget(parent)
    , _turn(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("progressMark"));
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _turn->setStartValue(0.0);
    _turn->setEndValue(360.0);
    _turn->setDuration(1000);
    _turn->setLoopCount(-1);
    connect(_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _angle = value.toDouble();
        update();
    });
    MotionPreferences::instance().addListener(this, [this] { _updateMotion(); });
}

void ProgressMark::setColor(const QColor &color)
{
    _color = color;
    update();
}

bool ProgressMark::isTurning() const
{
    return _turn->state() == QAbstractAnimation::Running;
}

void ProgressMark::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _updateMotion();
}

void ProgressMark::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _turn->stop();
}

void ProgressMark::_updateMotion()
{
    // Reduced motion leaves a still ring at angle 0. The visibility test keeps a preference change
    // from starting a hidden mark.
    if (MotionPreferences::instance().reduceMotion() || !isVisible()) {
        _turn->stop();
        _angle = 0.0;
        update();
        return;
    }
    if (_turn->state() != QAbstractAnimation::Running) {
        _turn->start();
    }
}

void ProgressMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A tenth of the width, but at least 2: size 36 gives 3.6, size 18 gives 2.
    const double stroke = std::max(2.0, width() / 10.0);
    QPen pen(_color.isValid() ? _color : currentThemeRoles().primary, stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const QRectF ring = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // Qt counts sixteenths of a degree, anticlockwise from three o'clock. Angle 0 starts the arc
    // at the top and angle 90 at three o'clock, so the ring turns clockwise.
    painter.drawArc(ring, int((90.0 - _angle) * 16), -270 * 16);
}

LoadingView::LoadingView(const QString &objectName, QWidget *parent) : QWidget(parent)
{
    setObjectName(objectName);
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(new ProgressMark(36, this), 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

QProgressBar *addCentredBusyBar(QVBoxLayout *layout, QWidget *parent, const QString &objectName)
{
    auto *progress = new QProgressBar(parent);
    progress->setObjectName(objectName);
    // An equal minimum and maximum of 0 makes QProgressBar show a busy indicator instead of a
    // percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(160);
    layout->addStretch(1);
    layout->addWidget(progress, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return progress;
}

SnackBar *showProgressSnackBar(QWidget *host, const QString &text, Milliseconds duration)
{
    SnackBar *bar = showSnackBar(host, text, duration);
    auto *mark = new ProgressMark(18);
    mark->setColor(currentThemeRoles().snackText);
    bar->setLeading(mark);
    mark->show();
    return bar;
}

} // namespace tovra
