/*
 * Draws and animates an hourglass from one number, _value, which runs from 0 to 1 and wraps.
 * hourglassGeometry turns that number into shapes without touching the widget, and paintEvent puts
 * them on screen in the theme's colours. _updateMotion decides whether a frame timer exists:
 * showing the widget starts it, hiding drops it, and reduced motion replaces it with a still
 * picture. Each tick works _value out from the clock and repaints only when it changed.
 */
#include "shared/widgets/connecting_hourglass.h"

#include "app/theme/app_theme.h"

#include "shared/widgets/accessible_role.h"
#include "shared/widgets/motion_preferences.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovra {

namespace {

constexpr Milliseconds kFrameInterval{16};

double clamp01(double v)
{
    return std::clamp(v, 0.0, 1.0);
}

} // namespace

double easeInOutCubic(double t)
{
    t = clamp01(t);
    return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
}

// The first 0.8 of the cycle runs the sand, the last 0.2 turns the glass. At t = 0.4 half the sand
// is through and the angle is 0; at t = 0.9 all of it is through and the angle is π/2. At t = 1
// the half turn brings the full bulb on top, which looks like t = 0, so the wrap shows no jump.
HourglassGeometry hourglassGeometry(double t)
{
    HourglassGeometry g;
    g.sandProgress = clamp01(t / 0.8);
    g.flipAngle = std::numbers::pi * easeInOutCubic(clamp01((t - 0.8) / 0.2));
    const double p = g.sandProgress;
    // The area of sand in a triangle goes with the square of its height, so the root makes it
    // drain evenly. At p = 0.75, r is 0.5: the upper sand stands 3.25 high and covers a quarter of
    // its bulb.
    const double r = std::sqrt(1 - p);

    g.upperBulb = QPolygonF({QPointF(5, 4), QPointF(17, 4), QPointF(11, 10.5)});
    g.lowerBulb = QPolygonF({QPointF(11, 11.5), QPointF(17, 18), QPointF(5, 18)});
    g.upperSand = QRectF(QPointF(4, 10.5 - 6.5 * r), QPointF(18, 11));
    const double lowerTop = 18 - 6.5 * (1 - r);
    g.lowerSand = QRectF(QPointF(4, lowerTop), QPointF(18, 19));

    g.streamVisible = g.flipAngle == 0 && p > 0.02 && p < 0.98;
    if (g.streamVisible) {
        g.stream = QLineF(QPointF(11, 10.5), QPointF(11, lowerTop));
        const double tenths = 10 * p;
        // A grain falls ten times per run, from the neck at 11.5 to the sand's surface, which lies
        // at 11.5 + 6.5 * r.
        g.grain = QPointF(11, 11.5 + (tenths - std::floor(tenths)) * 6.5 * r);
    }
    g.topCap = QLineF(QPointF(4, 2), QPointF(18, 2));
    g.bottomCap = QLineF(QPointF(4, 20), QPointF(18, 20));
    return g;
}

ConnectingHourglass::ConnectingHourglass(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(22, 22);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleRole(this, AccessibleRole::hidden);
    MotionPreferences::instance().addListener(this, [this] {
        if (isVisible()) {
            _updateMotion();
        }
    });
}

void ConnectingHourglass::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _updateMotion();
}

void ConnectingHourglass::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Nobody sees it: no frames, so an idle window costs nothing. It goes on from here when shown.
    _timer.reset();
}

void ConnectingHourglass::_updateMotion()
{
    if (MotionPreferences::instance().reduceMotion()) {
        _timer.reset();
        _value = kHourglassReducedMotionValue;
        update();
        return;
    }
    if (_timer) {
        return;
    }
    // After the still picture a fresh cycle begins; after a hide the cycle goes on from the value
    // it stopped at.
    _valueAtStart = _value == kHourglassReducedMotionValue ? 0.0 : _value;
    _cycleStart = Scheduler::instance().monotonicNow();
    _timer.emplace(Scheduler::instance().periodic(kFrameInterval, [this] { _tick(); }));
}

void ConnectingHourglass::_tick()
{
    const auto elapsed = (Scheduler::instance().monotonicNow() - _cycleStart).count();
    const double cycles = _valueAtStart + double(elapsed) / kCycleMs;
    const double next = cycles - std::floor(cycles);
    if (next != _value) {
        _value = next;
        update();
    }
}

void ConnectingHourglass::paintEvent(QPaintEvent *)
{
    const HourglassGeometry g = hourglassGeometry(_value);
    const AppTheme &theme = activeAppTheme();
    const QColor sandColour = theme.hourglassSand;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(width() / 22.0, height() / 22.0);
    painter.translate(11, 11);
    painter.rotate(g.flipAngle * 180 / std::numbers::pi);
    painter.scale(0.9, 0.9);
    painter.translate(-11, -11);

    auto drawSand = [&](const QPolygonF &bulb, const QRectF &sand) {
        QPainterPath clip;
        clip.addPolygon(bulb);
        clip.closeSubpath();
        QPainterPath rect;
        rect.addRect(sand);
        painter.fillPath(clip.intersected(rect), sandColour);
    };
    drawSand(g.upperBulb, g.upperSand);
    drawSand(g.lowerBulb, g.lowerSand);

    if (g.streamVisible) {
        painter.setPen(QPen(sandColour, g.streamWidth));
        painter.drawLine(g.stream);
        painter.setPen(Qt::NoPen);
        painter.setBrush(sandColour);
        painter.drawEllipse(g.grain, g.grainRadius, g.grainRadius);
    }

    // The grain left its fill in the painter; without this reset the bulbs would be filled over
    // the sand.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(theme.primary, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolygon(g.upperBulb);
    painter.drawPolygon(g.lowerBulb);
    painter.drawLine(g.topCap);
    painter.drawLine(g.bottomCap);
}

} // namespace tovra
