#pragma once

#include <QMouseEvent>
#include <QWidget>

#include <functional>
#include <utility>

namespace tovra {

// A widget that runs `onTap` when a left click is let go inside it; with none, a
// click does nothing.
class TapArea : public QWidget {
public:
    explicit TapArea(std::function<void()> onTap, QWidget *parent = nullptr)
        : QWidget(parent)
        , _onTap(std::move(onTap))
    {
    }
    bool tappable() const { return bool(_onTap); }
    void tap()
    {
        if (_onTap) {
            _onTap();
        }
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            tap();
        }
    }

private:
    std::function<void()> _onTap;
};

} // namespace tovra
