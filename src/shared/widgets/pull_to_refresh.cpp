#include "shared/widgets/pull_to_refresh.h"

#include "engine/ui/theme_roles.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QShortcut>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tovra {

// The round mark that follows the pull: an arc that closes as the pull nears
// the threshold, its arrow turning over once the release would refresh.
class PullToRefreshIndicator final : public QWidget {
public:
    static constexpr int kSize = 36;

    explicit PullToRefreshIndicator(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("pullToRefreshIndicator"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(kSize, kSize);
        hide();
    }

    void setProgress(double progress)
    {
        _progress = progress;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ThemeRoles &roles = currentThemeRoles();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(roles.outline, 1.0));
        painter.setBrush(roles.surface);
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        QPen pen(roles.primary, 2.5, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const QRectF ring = QRectF(rect()).adjusted(10, 10, -10, -10);
        const double sweep = std::min(1.0, _progress) * 300.0;
        painter.drawArc(ring, 90 * 16, -int(sweep * 16));
        if (_progress >= 1.0) {
            // Full circle reached: a dot in the middle says "release now".
            painter.setPen(Qt::NoPen);
            painter.setBrush(roles.primary);
            painter.drawEllipse(ring.center(), 2.5, 2.5);
        }
    }

private:
    double _progress = 0.0;
};

PullToRefresh::PullToRefresh(QAbstractScrollArea *area, std::function<void()> onRefresh)
    : QObject(area)
    , _area(area)
    , _onRefresh(std::move(onRefresh))
    , _indicator(new PullToRefreshIndicator(area))
    , _shortcut(new QShortcut(QKeySequence::Refresh, area))
{
    setObjectName(QStringLiteral("pullToRefresh"));
    area->viewport()->installEventFilter(this);
    _shortcut->setContext(Qt::WindowShortcut);
    connect(_shortcut, &QShortcut::activated, this, [this] { refresh(); });
}

PullToRefresh::~PullToRefresh()
{
    if (_engaged) {
        qApp->removeEventFilter(this);
    }
    // Replaced on a live list: the mark and the key go with the helper.
    delete _indicator.data();
    delete _shortcut.data();
}

PullToRefresh *PullToRefresh::of(QAbstractScrollArea *area)
{
    return area ? area->findChild<PullToRefresh *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void PullToRefresh::refresh()
{
    if (_onRefresh) {
        _onRefresh();
    }
}

bool PullToRefresh::_atTop() const
{
    const QScrollBar *bar = _area->verticalScrollBar();
    return bar->value() <= bar->minimum();
}

void PullToRefresh::_setDistance(int distance)
{
    _distance = std::max(0, distance);
    if (_distance <= 0) {
        _indicator->hide();
        return;
    }
    const double progress = double(_distance) / kThreshold;
    _indicator->setProgress(progress);
    const QRect viewport = _area->viewport()->geometry();
    // The mark comes down with the finger, at half its speed, and stops below the top.
    const int travel = std::min(_distance / 2, kThreshold);
    _indicator->move(viewport.center().x() - PullToRefreshIndicator::kSize / 2,
                     viewport.top() - PullToRefreshIndicator::kSize + travel);
    _indicator->show();
    _indicator->raise();
}

void PullToRefresh::_end(bool run)
{
    const bool wasEngaged = _engaged;
    const bool reached = _distance >= kThreshold;
    _pressed = false;
    _engaged = false;
    _setDistance(0);
    if (wasEngaged) {
        qApp->removeEventFilter(this);
    }
    if (run && wasEngaged && reached) {
        refresh();
    }
}

bool PullToRefresh::eventFilter(QObject *watched, QEvent *event)
{
    // The viewport's events come here while the area is being destroyed too, when
    // only its QWidget part is left and reading _area as a scroll area is undefined:
    // only the mouse events of a gesture need it.
    const QEvent::Type type = event->type();
    if ((type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        || _area.isNull()) {
        return false;
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (watched == _area->viewport() && mouse->button() == Qt::LeftButton && _atTop()) {
            _pressed = true;
            _pressAt = mouse->globalPosition();
        }
        return false;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!_pressed) {
            return false;
        }
        if (!(mouse->buttons() & Qt::LeftButton)) {
            _end(false);
            return false;
        }
        const int pulled = int(std::lround(mouse->globalPosition().y() - _pressAt.y()));
        if (!_engaged) {
            if (pulled < kSlop) {
                if (pulled < -kSlop) {
                    _pressed = false; // an upward drag is an ordinary scroll
                }
                return false;
            }
            // From here the whole gesture is the pull: the item under the finger
            // gets neither the moves nor the release (no tap after a pull).
            _engaged = true;
            qApp->installEventFilter(this);
        }
        _setDistance(pulled);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!_pressed || mouse->button() != Qt::LeftButton) {
            return false;
        }
        const bool engaged = _engaged;
        _end(true);
        return engaged;
    }
    default:
        return false;
    }
}

PullToRefresh *enablePullToRefresh(QAbstractScrollArea *area, std::function<void()> onRefresh)
{
    if (PullToRefresh *existing = PullToRefresh::of(area)) {
        delete existing;
    }
    return new PullToRefresh(area, std::move(onRefresh));
}

} // namespace tovra
