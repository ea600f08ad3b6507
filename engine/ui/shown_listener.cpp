#include "engine/ui/shown_listener.h"

#include <QEvent>
#include <QPointer>

namespace tovra {

namespace {

// A window closed to the tray: hidden on purpose after it was shown, as opposed to
// one that was never shown (a screen being built, a test's widget).
bool hiddenWindow(const QWidget *window)
{
    return window->isHidden() && window->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

// Holds a rebuild that came due while the window was hidden, until it is shown.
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
        QWidget *window = _widget->window();
        if (!hiddenWindow(window)) {
            _rebuild();
            return;
        }
        if (_watched != window) {
            if (_watched) {
                _watched->removeEventFilter(this);
            }
            _watched = window;
            window->installEventFilter(this);
        }
        _due = true;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == _watched && event->type() == QEvent::Show && _due) {
            _due = false;
            _rebuild();
        }
        return false;
    }

private:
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
