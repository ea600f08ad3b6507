#include "engine/ui/shown_listener.h"

#include <QEvent>
#include <QPointer>

namespace tovra {

namespace {

// Hidden on purpose after it was shown or placed (a window closed to the tray, a tab
// that is not current), as opposed to one that was never shown (a screen being
// built, a test's widget) and is only hidden because nothing showed it yet.
bool hiddenOnPurpose(const QWidget *widget)
{
    return widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

// The widget itself or the nearest of its parents, up to its window, that keeps it
// off the screen on purpose; none when it is shown, or would be when its window is.
QWidget *keptOffScreenBy(QWidget *widget)
{
    for (QWidget *at = widget; at; at = at->parentWidget()) {
        if (hiddenOnPurpose(at)) {
            return at;
        }
        if (at->isWindow()) {
            break;
        }
    }
    return nullptr;
}

// Holds a rebuild that came due while the widget was kept off the screen, until
// whatever kept it there is shown and nothing else does.
class ShownRebuild final : public QObject {
public:
    ShownRebuild(QWidget *widget, std::function<void()> rebuild)
        : QObject(widget)
        , _widget(widget)
        , _rebuild(std::move(rebuild))
    {
    }

    void changed()
    {
        _due = true;
        _settle();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == _watched && event->type() == QEvent::Show) {
            _settle();
        }
        return false;
    }

private:
    void _settle()
    {
        if (!_due) {
            return;
        }
        QWidget *hidden = keptOffScreenBy(_widget);
        if (!hidden) {
            _watch(nullptr);
            _due = false;
            _rebuild();
            return;
        }
        _watch(hidden);
    }

    void _watch(QWidget *widget)
    {
        if (_watched == widget) {
            return;
        }
        if (_watched) {
            _watched->removeEventFilter(this);
        }
        _watched = widget;
        if (widget) {
            widget->installEventFilter(this);
        }
    }

    QWidget *_widget;
    std::function<void()> _rebuild;
    QPointer<QWidget> _watched;
    bool _due = false;
};

} // namespace

void addShownListener(ChangeNotifier &notifier, QWidget *widget, std::function<void()> rebuild)
{
    auto *shown = new ShownRebuild(widget, std::move(rebuild));
    notifier.addListener(shown, [shown] { shown->changed(); });
}

} // namespace tovra
