/*
 * Keeps a list of entries, each joining a route and its frame to a shared result state, in step
 * with a stacked layout that shows the last entry's frame. Pushing builds an entry and returns a
 * task on its state; removal takes the entry off the list, then settles the state on a later turn
 * and deletes the frame afterwards. Outside the destructor, stack changes end in showTop, which
 * switches the visible frame, moves the focus and emits routesChanged. Escape and the mouse back
 * button both go through maybePop.
 */
#include "engine/ui/navigator.h"

#include "engine/ui/modal_overlay.h"
#include "engine/ui/mounted_guard.h"

#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPointer>
#include <QStackedLayout>

#include <stdexcept>

namespace tovra {

Q_LOGGING_CATEGORY(lcNavigator, "tovra.ui.navigator")

Navigator::Navigator(QWidget *parent)
    : QWidget(parent)
    , _layout(new QStackedLayout(this))
{
    _layout->setContentsMargins(0, 0, 0, 0);
}

Navigator::~Navigator()
{
    // The children are deleted after this body; their awaiters get nothing, on a later turn.
    const auto entries = std::exchange(_entries, {});
    // Disconnects before the base class deletes the children: their destroyed signals must not
    // reach onGone once the members it uses are gone.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        disconnect(it->routeGone);
        disconnect(it->frameGone);
        markDisposed(it->route);
        detail::settleLater(it->state, QVariant());
    }
}

Navigator *Navigator::of(const QWidget *widget)
{
    for (QWidget *w = const_cast<QWidget *>(widget); w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<Navigator *>(w)) {
            return navigator;
        }
    }
    return nullptr;
}

Navigator *Navigator::rootOf(const QWidget *widget)
{
    Navigator *found = nullptr;
    // Each search restarts above the navigator just found, so the last hit is the outermost one.
    for (Navigator *n = of(widget); n; n = of(n->parentWidget())) {
        found = n;
    }
    return found;
}

Navigator::Entry Navigator::makeEntry(QWidget *route)
{
    if (!route) {
        throw std::invalid_argument("Navigator: a null route");
    }
    // indexOf also matches frames, so a wrapper already on the stack is refused too. A route that
    // contains this navigator would end up as its own descendant.
    if (indexOf(route) >= 0 || route == this || route->isAncestorOf(this)) {
        throw std::invalid_argument("Navigator: the route is already on the stack");
    }
    QWidget *frame = _wrapper ? _wrapper(route) : route;
    if (!frame) {
        frame = route;
    }
    // Layout, hiding and deletion act on the frame alone, so a frame that does not hold the route
    // would leave the route behind.
    if (frame != route && !frame->isAncestorOf(route)) {
        qCWarning(lcNavigator) << "route wrapper did not take the route in; showing the route unwrapped";
        delete frame;
        frame = route;
    }
    Entry entry;
    entry.route = route;
    entry.frame = frame;
    entry.state = std::make_shared<detail::UiResultState>();
    entry.routeGone = connect(route, &QObject::destroyed, this, &Navigator::onGone);
    // When both are the same widget, the first connection already covers it.
    if (frame != route) {
        entry.frameGone = connect(frame, &QObject::destroyed, this, &Navigator::onGone);
    }
    _layout->addWidget(frame);
    return entry;
}

QCoro::Task<QVariant> Navigator::push(QWidget *route)
{
    // makeEntry throws before the list or the layout changes, so a refused route leaves the stack
    // as it was.
    _entries.append(makeEntry(route));
    // Copied before showTop, because a routesChanged listener may change the stack and
    // _entries.last() with it.
    auto state = _entries.last().state;
    showTop();
    return detail::awaitUiResult(std::move(state));
}

QCoro::Task<QVariant> Navigator::pushReplacement(QWidget *route, QVariant result)
{
    Entry entry = makeEntry(route);
    auto state = entry.state;
    // Index of the old top, taken before the append: with A and B on the stack it is 1, and the
    // list goes from A, B, C to A, C. On an empty stack it is -1 and nothing is removed.
    const int replaced = int(_entries.size()) - 1;
    _entries.append(std::move(entry));
    if (replaced >= 0) {
        removeEntryAt(replaced, std::move(result));
    }
    showTop();
    return detail::awaitUiResult(std::move(state));
}

QCoro::Task<QVariant> Navigator::pushAndRemoveAll(QWidget *route)
{
    _entries.append(makeEntry(route));
    auto state = _entries.last().state;
    // Top first, so the routes leave in the order a user would have closed them.
    for (int i = int(_entries.size()) - 2; i >= 0; --i) {
        // Going downwards keeps the remaining indexes valid, since a removal shifts only the
        // entries above it.
        removeEntryAt(i, QVariant());
    }
    showTop();
    return detail::awaitUiResult(std::move(state));
}

bool Navigator::pop(QVariant result)
{
    if (!canPop()) {
        qCDebug(lcNavigator) << "pop refused: the last route stays";
        return false;
    }
    removeEntryAt(int(_entries.size()) - 1, std::move(result));
    showTop();
    return true;
}

bool Navigator::popRoute(QWidget *route, QVariant result)
{
    const int index = indexOf(route);
    // canPop counts entries and ignores position: a lone route stays, while of two either one may
    // go.
    if (index < 0 || !canPop()) {
        return false;
    }
    removeEntryAt(index, std::move(result));
    showTop();
    return true;
}

bool Navigator::closeRouteOf(const QWidget *widget, QVariant result)
{
    // A navigator that does not hold the widget in a route, such as when `widget` is the navigator
    // itself, is passed over for the next one out. The first that does decides: if it refuses, the
    // search goes no further.
    for (Navigator *n = of(widget); n; n = of(n->parentWidget())) {
        if (QWidget *route = n->routeContaining(widget)) {
            return n->popRoute(route, std::move(result));
        }
    }
    return false;
}

bool Navigator::isBackAllowed() const
{
    const QWidget *route = top();
    if (!route) {
        return false;
    }
    // NavigatorRoute is not a QObject, so qobject_cast cannot find the mixin.
    if (const auto *mixin = dynamic_cast<const NavigatorRoute *>(route); mixin && !mixin->canGoBack()) {
        return false;
    }
    return !route->property(kBlockBackProperty).toBool();
}

bool Navigator::maybePop()
{
    // Starts from the top route, so that a host marked between it and this navigator is found.
    QWidget *host = overlayHostFor(top() ? top() : this);
    if (ModalOverlay *overlay = ModalOverlay::topOverlay(host)) {
        // An open dialog or sheet is closed first, as if it were the top route.
        return overlay->dismiss();
    }
    if (!canPop() || !isBackAllowed()) {
        return false;
    }
    return pop();
}

QWidget *Navigator::top() const
{
    return _entries.isEmpty() ? nullptr : _entries.last().route;
}

QList<QWidget *> Navigator::routes() const
{
    QList<QWidget *> out;
    out.reserve(_entries.size());
    for (const Entry &e : _entries) {
        out.append(e.route);
    }
    return out;
}

QWidget *Navigator::routeContaining(const QWidget *widget) const
{
    // Compares frames, so a widget in the wrapper's own border counts as part of the route. For
    // the navigator itself the loop ends at once and gives nullptr.
    for (const QWidget *w = widget; w && w != this; w = w->parentWidget()) {
        for (const Entry &e : _entries) {
            if (e.frame == w) {
                return e.route;
            }
        }
    }
    return nullptr;
}

int Navigator::indexOf(const QWidget *routeOrFrame) const
{
    if (!routeOrFrame) {
        return -1;
    }
    for (int i = 0; i < _entries.size(); ++i) {
        if (_entries[i].route == routeOrFrame || _entries[i].frame == routeOrFrame) {
            return i;
        }
    }
    return -1;
}

void Navigator::removeEntryAt(int index, QVariant result)
{
    Entry entry = _entries.takeAt(index);
    // The frame is deleted later by the callback below; without this its destroyed signal would
    // call onGone.
    disconnect(entry.routeGone);
    disconnect(entry.frameGone);
    markDisposed(entry.route);
    markDisposed(entry.frame);
    _layout->removeWidget(entry.frame);
    entry.frame->hide();
    // The frame stays a child of the navigator and may be deleted along with it before the
    // callback runs, hence the weak pointer.
    QPointer<QWidget> frame(entry.frame);
    detail::settleLater(entry.state, std::move(result), [frame] {
        if (frame) {
            frame->deleteLater();
        }
    });
}

// The object is already being destroyed, so it is only compared by address. Unlike pop, this can
// take the last route and leave the stack empty.
void Navigator::onGone(QObject *object)
{
    // A route deleted from outside leaves the stack; its awaiter gets nothing.
    for (int i = 0; i < _entries.size(); ++i) {
        Entry &e = _entries[i];
        if (e.route != object && e.frame != object) {
            continue;
        }
        Entry entry = _entries.takeAt(i);
        disconnect(entry.routeGone);
        disconnect(entry.frameGone);
        // Only the route has died here, and its empty frame still has to be hidden and deleted. In
        // the other branch the frame itself is the dying object and must not be touched.
        if (entry.frame != object) {
            QPointer<QWidget> frame(entry.frame);
            _layout->removeWidget(entry.frame);
            entry.frame->hide();
            detail::settleLater(entry.state, QVariant(), [frame] {
                if (frame) {
                    frame->deleteLater();
                }
            });
        } else {
            detail::settleLater(entry.state, QVariant());
        }
        showTop();
        return;
    }
}

void Navigator::showTop()
{
    if (!_entries.isEmpty()) {
        const Entry &top = _entries.last();
        if (_layout->currentWidget() != top.frame) {
            _layout->setCurrentWidget(top.frame);
        }
        // The keyboard follows the top route, unless a dialog or sheet holds it or
        // this navigator sits in a hidden part of the window (a background tab).
        QWidget *focus = window()->focusWidget();
        // Focus already inside the top frame stays where it is, so removing a covered route does
        // not pull the user out of a field.
        const bool inTop = focus && (focus == top.frame || top.frame->isAncestorOf(focus));
        const bool shown = isWindow() || isVisibleTo(window());
        if (shown && !inTop && !(focus && ModalOverlay::overlayOf(focus))) {
            top.route->setFocus(Qt::OtherFocusReason);
        }
    }
    // Sent even when the visible route is the same, as after popRoute on a lower one, or when the
    // stack is empty.
    emit routesChanged();
}

void Navigator::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (maybePop()) {
            event->accept();
            return;
        }
    }
    // The base class ignores the key, so it travels on to the parents, where an outer navigator
    // can try it.
    QWidget::keyPressEvent(event);
}

void Navigator::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::BackButton && maybePop()) {
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace tovra
