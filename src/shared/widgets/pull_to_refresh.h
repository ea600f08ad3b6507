#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>

#include <functional>

class QAbstractScrollArea;
class QShortcut;

namespace tovra {

class PullToRefreshIndicator;

// Pull to refresh on a scroll area: a drag that starts while the list is at
// its top and pulls down past `kThreshold` runs the refresh when released; a
// shorter pull springs back. The refresh key (F5) runs it too while the area is
// shown. Lists too short to scroll can be pulled as well.
class PullToRefresh : public QObject {
    Q_OBJECT
public:
    static constexpr int kThreshold = 72;
    // Pulls shorter than this are taps and clicks, left to the list's items.
    static constexpr int kSlop = 8;

    PullToRefresh(QAbstractScrollArea *area, std::function<void()> onRefresh);
    ~PullToRefresh() override;

    // How far the list is pulled now (0 when not pulling).
    int pullDistance() const { return _distance; }
    bool isPulling() const { return _engaged; }
    // Runs the refresh as a completed pull would.
    void refresh();

    static PullToRefresh *of(QAbstractScrollArea *area);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _atTop() const;
    void _setDistance(int distance);
    void _end(bool run);

    QPointer<QAbstractScrollArea> _area;
    std::function<void()> _onRefresh;
    QPointer<PullToRefreshIndicator> _indicator;
    QPointer<QShortcut> _shortcut;
    bool _pressed = false;
    bool _engaged = false;
    QPointF _pressAt;
    int _distance = 0;
};

// Gives `area` pull to refresh; the helper lives as long as the area.
PullToRefresh *enablePullToRefresh(QAbstractScrollArea *area, std::function<void()> onRefresh);

} // namespace tovra
