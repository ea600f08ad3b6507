#pragma once

#include "engine/async/scheduler.h"

#include <QLineF>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QWidget>

#include <optional>

namespace tovra {

// Everything the hourglass draws for one animation value t (0 … 1), on its
// 22 × 22 grid, before the flip rotation and the 0.9 scale about (11, 11).
struct HourglassGeometry {
    double sandProgress = 0; // p
    double flipAngle = 0;    // radians, 0 … π
    QPolygonF upperBulb;
    QPolygonF lowerBulb;
    // The sand rectangles; each is drawn clipped to its bulb.
    QRectF upperSand;
    QRectF lowerSand;
    bool streamVisible = false;
    QLineF stream;
    QPointF grain;
    double grainRadius = 0.65;
    double streamWidth = 0.9;
    QLineF topCap;
    QLineF bottomCap;
};

inline constexpr double kHourglassReducedMotionValue = 0.4;

double easeInOutCubic(double t);
HourglassGeometry hourglassGeometry(double t);

// The animated connecting mark: 22 × 22, a 3 s cycle; held at 0.4 while the
// platform asks for reduced motion. Hidden from accessibility.
class ConnectingHourglass : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCycleMs = 3000;

    explicit ConnectingHourglass(QWidget *parent = nullptr);

    double value() const { return _value; }
    bool isAnimating() const { return _timer.has_value(); }

    QSize sizeHint() const override { return QSize(22, 22); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void _updateMotion();
    void _tick();

    double _value = 0;
    Milliseconds _cycleStart{0};
    double _valueAtStart = 0;
    std::optional<Timer> _timer;
};

} // namespace tovra
