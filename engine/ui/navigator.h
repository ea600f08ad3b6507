#pragma once

#include "engine/ui/ui_result.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QStackedLayout;

namespace tovra {

// A route that may refuse the back action (Escape, the mouse back button,
// maybePop), typically while it is busy. Mix it into the route widget.
class NavigatorRoute {
public:
    virtual ~NavigatorRoute() = default;
    virtual bool canGoBack() const { return true; }
};

// The same without the mixin: a route widget with this dynamic property set to
// true refuses the back action.
inline constexpr const char kBlockBackProperty[] = "tovra_blockBack";

// A stack of route widgets of which only the top one is shown. Each push gives a
// Task that completes with the value the route is popped with, or with nothing
// (an invalid QVariant) when it is popped without one or removed. Completion comes
// on a later turn of the loop (through the scheduler); the removed route widget is
// deleted after that. The navigator never pops its last route.
class Navigator : public QWidget {
    Q_OBJECT
public:
    // Builds the widget a route is shown in (the window frame around every route).
    // It must take `route` into the widget it returns (or return `route` itself).
    using RouteWrapper = std::function<QWidget *(QWidget *route)>;

    explicit Navigator(QWidget *parent = nullptr);
    ~Navigator() override;

    // The nearest navigator among `widget` and its ancestors.
    static Navigator *of(const QWidget *widget);
    // The outermost one.
    static Navigator *rootOf(const QWidget *widget);

    // Applies to routes pushed from then on.
    void setRouteWrapper(RouteWrapper wrapper) { _wrapper = std::move(wrapper); }

    // The navigator takes `route` over. Throws std::invalid_argument for a null
    // route or one already on the stack.
    QCoro::Task<QVariant> push(QWidget *route);
    template<typename T>
    QCoro::Task<std::optional<T>> push(QWidget *route)
    {
        return detail::variantAs<T>(push(route));
    }

    // Replaces the top route with `route`; the replaced route's awaiter gets `result`.
    QCoro::Task<QVariant> pushReplacement(QWidget *route, QVariant result = {});
    template<typename T>
    QCoro::Task<std::optional<T>> pushReplacement(QWidget *route, QVariant result = {})
    {
        return detail::variantAs<T>(pushReplacement(route, std::move(result)));
    }

    // Pushes `route` and removes every other one; their awaiters get nothing.
    QCoro::Task<QVariant> pushAndRemoveAll(QWidget *route);
    template<typename T>
    QCoro::Task<std::optional<T>> pushAndRemoveAll(QWidget *route)
    {
        return detail::variantAs<T>(pushAndRemoveAll(route));
    }

    // Pops the top route with `result`; false when it is the last one.
    bool pop(QVariant result = {});
    // Pops `route` (the route itself or the widget it is wrapped in) wherever it
    // is on the stack, so a screen can close itself even when something was pushed
    // over it; false when it is not on the stack or is the last route.
    bool popRoute(QWidget *route, QVariant result = {});
    // Pops the route that holds `widget` on its nearest navigator: the usual way
    // for a screen to close itself ("Back" buttons, a result).
    static bool closeRouteOf(const QWidget *widget, QVariant result = {});
    // The back action: dismisses the open dialog or sheet of this window when it
    // is dismissible; otherwise pops the top route unless it blocks going back.
    bool maybePop();

    bool canPop() const { return _entries.size() > 1; }
    // False while the top route refuses the back action.
    bool isBackAllowed() const;
    int depth() const { return int(_entries.size()); }
    // The top route (as pushed, not its wrapper), or nullptr when empty.
    QWidget *top() const;
    // Bottom first.
    QList<QWidget *> routes() const;
    // The route (as pushed) that holds `widget`, when it is on this navigator.
    QWidget *routeContaining(const QWidget *widget) const;

signals:
    // The stack changed (push, pop, replacement, removal).
    void routesChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    struct Entry {
        QWidget *route = nullptr;
        QWidget *frame = nullptr;
        std::shared_ptr<detail::UiResultState> state;
        QMetaObject::Connection routeGone;
        QMetaObject::Connection frameGone;
    };

    Entry makeEntry(QWidget *route);
    void removeEntryAt(int index, QVariant result);
    void onGone(QObject *object);
    void showTop();
    int indexOf(const QWidget *routeOrFrame) const;

    QStackedLayout *_layout;
    RouteWrapper _wrapper;
    QList<Entry> _entries;
};

} // namespace tovra
