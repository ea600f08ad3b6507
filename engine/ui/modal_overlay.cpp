/*
 * Covers a host widget with a scrim, keeps mouse and Tab focus inside, and settles one result for
 * whoever awaits it. A subclass builds _panel in its constructor and then calls open(), which lays
 * it out and moves the focus. Every way of closing, whether by a value, a dismissal or lost
 * content, goes through finish(), which hides the overlay, restores the focus and settles the
 * shared state. If the overlay is destroyed first, the destructor settles that state with an empty
 * result.
 */
#include "engine/ui/modal_overlay.h"

#include "engine/ui/mounted_guard.h"
#include "engine/ui/theme_roles.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace tovra {

namespace {
constexpr const char *kOverlayHostProperty = "tovra_overlayHost";

// The policy is tested as a bit, so StrongFocus passes and ClickFocus does not. Visibility is
// relative to the overlay, so the test does not depend on the host being on screen.
bool canTakeTabFocus(const QWidget *w, const QWidget *within)
{
    // isAncestorOf is true for the widget itself: the overlay only takes focus as a last resort.
    return w && w != within && within->isAncestorOf(w) && w->isEnabled() && w->isVisibleTo(within)
        && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy();
}
} // namespace

void setOverlayHost(QWidget *widget, bool isHost)
{
    if (widget) {
        widget->setProperty(kOverlayHostProperty, isHost);
    }
}

// The search starts at the widget itself and stops at the nearest marked host, or else at the
// window. A null widget gives null.
QWidget *overlayHostFor(QWidget *widget)
{
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (w->property(kOverlayHostProperty).toBool() || w->isWindow()) {
            return w;
        }
    }
    return nullptr;
}

// Host and content must not be null. The state is held by a shared pointer so that a pending
// settlement can outlive the overlay.
ModalOverlay::ModalOverlay(QWidget *host, QWidget *content, bool dismissible)
    : QWidget(host)
    , _host(host)
    , _content(content)
    , _dismissible(dismissible)
    , _state(std::make_shared<detail::UiResultState>())
{
    // Lets the overlay hold the focus itself when nothing inside can, so Escape still arrives
    // here.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_NoMousePropagation);
    host->installEventFilter(this);
    // Content deleted by someone else ends the overlay without a result.
    _contentGone = connect(content, &QObject::destroyed, this, [this] { finish(QVariant()); });
    ThemeRolesState::instance().addListener(this, [this] {
        applyTheme();
        update();
    });
}

ModalOverlay::~ModalOverlay()
{
    // Content still inside is deleted later, by the QWidget destructor, when this class's members
    // are already gone. A live connection would then run finish() on them.
    disconnect(_contentGone);
    if (_host) {
        _host->removeEventFilter(this);
    }
    if (!_state->settled) {
        // The host went away under an open overlay: the awaiter gets no result.
        markDisposed(_content.data());
        detail::settleLater(_state, QVariant());
    }
}

// The overlay takes its size first because layoutPanel() works from it. The old focus is saved
// before it moves, for finish() to restore. The focus chain is a ring, so the search ends when it
// comes back to the overlay.
void ModalOverlay::open()
{
    setGeometry(_host->rect());
    layoutPanel();
    applyTheme();
    _previousFocus = _host->window()->focusWidget();
    show();
    raise();
    QWidget *first = nullptr;
    for (QWidget *w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (canTakeTabFocus(w, this)) {
            first = w;
            break;
        }
    }
    (first ? first : static_cast<QWidget *>(this))->setFocus(Qt::PopupFocusReason);
}

// Only the first call counts; later ones return false and their result is dropped. It ignores
// _dismissible, so code can close an overlay that the user cannot.
bool ModalOverlay::finish(QVariant result)
{
    if (_state->settled) {
        return false;
    }
    disconnect(_contentGone);
    markDisposed(this);
    // Read before hide(), which can move the focus. If the focus already lies outside the overlay,
    // it is left there.
    const bool hadFocus = isAncestorOf(_host ? _host->window()->focusWidget() : nullptr)
        || (_host && _host->window()->focusWidget() == this);
    hide();
    if (hadFocus && _previousFocus && !isDisposed(_previousFocus.data())) {
        _previousFocus->setFocus(Qt::PopupFocusReason);
    }
    // The host may delete the overlay before the callback runs, so the callback checks a guarded
    // pointer.
    QPointer<ModalOverlay> self(this);
    detail::settleLater(_state, std::move(result), [self] {
        if (self) {
            self->deleteLater();
        }
    });
    emit finished();
    return true;
}

// Closes on the user's behalf with an invalid QVariant. False means it was refused or already
// closing.
bool ModalOverlay::dismiss()
{
    if (!_dismissible || isClosing()) {
        return false;
    }
    return finish(QVariant());
}

// The widget itself counts, so an overlay passed in is returned as it is.
ModalOverlay *ModalOverlay::overlayOf(const QWidget *widget)
{
    for (QWidget *w = const_cast<QWidget *>(widget); w; w = w->parentWidget()) {
        if (auto *overlay = qobject_cast<ModalOverlay *>(w)) {
            return overlay;
        }
    }
    return nullptr;
}

// Expects the overlay host itself and, unlike overlayHostFor(), does not search upwards. Overlays
// of every subclass are considered.
ModalOverlay *ModalOverlay::topOverlay(QWidget *host)
{
    if (!host) {
        return nullptr;
    }
    const auto overlays = host->findChildren<ModalOverlay *>(Qt::FindDirectChildrenOnly);
    for (auto it = overlays.rbegin(); it != overlays.rend(); ++it) {
        if (!(*it)->isClosing()) {
            return *it;
        }
    }
    return nullptr;
}

// The point is in overlay coordinates, the same system as the panel's geometry(). Without a panel
// the whole overlay is barrier.
bool ModalOverlay::isBarrierPoint(QPoint pos) const
{
    return rect().contains(pos) && !(_panel && _panel->geometry().contains(pos));
}

void ModalOverlay::applyTheme()
{
    if (!_panel) {
        return;
    }
    // Content that sets no colours of its own reads well on the panel.
    const ThemeRoles &roles = currentThemeRoles();
    // Starts from the panel's present palette, so its other roles are kept. Child widgets inherit
    // the two colours unless they set their own.
    QPalette palette = _panel->palette();
    palette.setColor(QPalette::Window, roles.surface);
    palette.setColor(QPalette::WindowText, roles.onSurface);
    _panel->setPalette(palette);
}

void ModalOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), currentThemeRoles().scrim);
}

void ModalOverlay::mousePressEvent(QMouseEvent *event)
{
    // Remembered for the release. A press with another button or on the panel clears it.
    _pressOnBarrier = event->button() == Qt::LeftButton && isBarrierPoint(event->position().toPoint());
    event->accept();
}

void ModalOverlay::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::BackButton) {
        event->accept();
        dismiss();
        return;
    }
    // A tap: pressed and released on the barrier, so a drag out of the panel does not close it.
    const bool tap = _pressOnBarrier && event->button() == Qt::LeftButton
        && isBarrierPoint(event->position().toPoint());
    _pressOnBarrier = false;
    event->accept();
    if (tap) {
        dismiss();
    }
}

void ModalOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Swallowed even when refused, so it never reaches the routes behind.
        event->accept();
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Qt passes Tab from a child up through its parents, so this override sees it for the content too.
// It returns true even when nothing else can take the focus, which stops Qt from looking further.
bool ModalOverlay::focusNextPrevChild(bool next)
{
    // Tab cycles inside the overlay: the routes behind are out of reach while it is open.
    QWidget *start = _host ? _host->window()->focusWidget() : nullptr;
    // With the focus outside the overlay, the walk begins at the overlay and so enters its
    // content.
    if (!start || (start != this && !isAncestorOf(start))) {
        start = this;
    }
    QWidget *w = start;
    for (;;) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        // Back at the start, no other widget qualifies and the focus stays put. With two fields A
        // and B and the focus on B, Tab walks round the ring to A.
        if (!w || w == start) {
            return true;
        }
        if (canTakeTabFocus(w, this)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
}

// Follows the host's size. The event is only observed, so the host still handles its own resize.
bool ModalOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _host && event->type() == QEvent::Resize) {
        setGeometry(_host->rect());
        layoutPanel();
    }
    return QWidget::eventFilter(watched, event);
}

bool ModalOverlay::event(QEvent *event)
{
    // The panel's size hint changed (content grew or shrank).
    if (event->type() == QEvent::LayoutRequest) {
        // The overlay itself has no layout, so the panel must be placed again by hand.
        layoutPanel();
    }
    return QWidget::event(event);
}

} // namespace tovra
