/*
 * Drives the host's top-level widget through coroutine calls that finish without suspending,
 * except waitUntilReadyToShow(), which awaits its callback. Frame and size setters store their
 * choice in a field, then applyFrame() or applySizeLimits() rebuilds the result from the stored
 * fields, so a choice that cannot show yet takes effect later. An event filter on the window holds
 * back close events; the same filter also sits on the application while a manual drag runs. The
 * host owns the window and may delete it first, so it is held by a QPointer and checked before
 * use.
 */
#include "platform/qt_window_control.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMouseEvent>
#include <QPalette>
#include <QWindow>

#include <stdexcept>

namespace tovra {

QtWindowControl::QtWindowControl(QWidget *window, QObject *parent)
    : WindowControl(parent)
    , _window(window)
{
    if (_window) {
        _window->installEventFilter(this);
    }
}

QtWindowControl::~QtWindowControl()
{
    // The drag's filter sits on the application, apart from the window's own, and must go even
    // when the window is already gone.
    endManualDrag();
    if (_window) {
        _window->removeEventFilter(this);
    }
}

QWidget &QtWindowControl::window() const
{
    if (!_window) {
        throw std::runtime_error("window control: the window is gone");
    }
    return *_window;
}

void QtWindowControl::applyFrame()
{
    QWidget &w = window();
    constexpr Qt::WindowFlags frameFlags = Qt::FramelessWindowHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint
        | Qt::WindowFullscreenButtonHint;
    const Qt::WindowFlags before = w.windowFlags();
    // Clears and rebuilds only the frame bits, so the window type and unrelated flags survive.
    // With a title bar and only `_closable` false, the result has the title, system menu, minimise
    // and maximise bits but no close bit.
    Qt::WindowFlags after = before & ~frameFlags;
    if (_titleBarHidden) {
        // Qt drops "frameless" as soon as any button hint is customised, so a
        // frameless window carries no button hints at all.
        after |= Qt::FramelessWindowHint;
    } else {
        after |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
        after.setFlag(Qt::WindowMinimizeButtonHint, _minimizable);
        after.setFlag(Qt::WindowMaximizeButtonHint, _maximizable);
        after.setFlag(Qt::WindowCloseButtonHint, _closable);
    }
    // On a frameless window setMinimizable(false) ends here: the field keeps the choice until the
    // title bar returns, and the native window is not re-created for nothing.
    if (after == before) {
        return;
    }
    // Changing flags re-creates the native window hidden; keep what was visible visible.
    const bool wasVisible = w.isVisible();
    w.setWindowFlags(after);
    if (wasVisible) {
        w.show();
    }
}

void QtWindowControl::setState(Qt::WindowStates states, bool on)
{
    QWidget &w = window();
    const Qt::WindowStates before = w.windowState();
    // Only the given bits change. Minimising a maximised window asks for both states, so clearing
    // the minimised bit in restore() leaves it maximised.
    const Qt::WindowStates after = on ? (before | states) : (before & ~states);
    if (after != before) {
        w.setWindowState(after);
    }
}

void QtWindowControl::applySizeLimits()
{
    QWidget &w = window();
    // `_minimum` and `_maximum` keep their values while resizing is off. Turning it on must set
    // both again, because setFixedSize() replaced the widget's two limits with a single size.
    if (_resizable) {
        w.setMinimumSize(_minimum);
        w.setMaximumSize(_maximum);
    } else {
        w.setFixedSize(w.size());
    }
}

QCoro::Task<void> QtWindowControl::ensureInitialized()
{
    window();
    co_return;
}

QCoro::Task<void> QtWindowControl::waitUntilReadyToShow(std::function<QCoro::Task<void>()> options)
{
    // The callable stays in this coroutine's frame until the awaited task ends; a lambda coroutine
    // reads its captures from it after each suspension.
    const auto run = std::move(options);
    window();
    if (run) {
        co_await run();
    }
}

QCoro::Task<void> QtWindowControl::setTitleBarHidden(bool hidden, bool windowButtonsVisible)
{
    // Without a system title bar there are no system buttons to show either.
    Q_UNUSED(windowButtonsVisible);
    _titleBarHidden = hidden;
    applyFrame();
    co_return;
}

QCoro::Task<bool> QtWindowControl::isFullScreen() { co_return window().isFullScreen(); }

QCoro::Task<bool> QtWindowControl::isMaximized() { co_return window().isMaximized(); }

QCoro::Task<bool> QtWindowControl::isMinimized() { co_return window().isMinimized(); }

QCoro::Task<bool> QtWindowControl::isVisible() { co_return window().isVisible(); }

QCoro::Task<void> QtWindowControl::setFullScreen(bool on)
{
    setState(Qt::WindowFullScreen, on);
    co_return;
}

QCoro::Task<void> QtWindowControl::unmaximize()
{
    setState(Qt::WindowMaximized, false);
    co_return;
}

QCoro::Task<void> QtWindowControl::restore()
{
    // As the system's restore: out of minimised first (back to maximised if it
    // was), else out of maximised.
    if (window().isMinimized()) {
        setState(Qt::WindowMinimized, false);
    } else {
        setState(Qt::WindowMaximized, false);
    }
    co_return;
}

QCoro::Task<void> QtWindowControl::minimize()
{
    setState(Qt::WindowMinimized, true);
    co_return;
}

QCoro::Task<void> QtWindowControl::setSize(QSizeF size)
{
    QWidget &w = window();
    const QSize target = size.toSize();
    // A fixed size means minimum equals maximum, so resize(800, 600) on a window fixed at 640 by
    // 480 would change nothing. The fixed size itself has to move.
    if (_resizable) {
        w.resize(target);
    } else {
        w.setFixedSize(target);
    }
    co_return;
}

QCoro::Task<void> QtWindowControl::setPosition(QPointF position)
{
    window().move(position.toPoint());
    co_return;
}

QCoro::Task<QRectF> QtWindowControl::bounds()
{
    const QWidget &w = window();
    // pos() includes the window frame and size() leaves it out. setPosition() uses the same frame
    // corner, so a position read here can be passed back unchanged.
    co_return QRectF(QPointF(w.pos()), QSizeF(w.size()));
}

QCoro::Task<void> QtWindowControl::setMinimumSize(QSizeF size)
{
    window();
    _minimum = size.toSize();
    applySizeLimits();
    co_return;
}

QCoro::Task<void> QtWindowControl::setMaximumSize(QSizeF size)
{
    window();
    _maximum = size.toSize();
    applySizeLimits();
    co_return;
}

QCoro::Task<void> QtWindowControl::setBackgroundColor(QColor color)
{
    QWidget &w = window();
    QPalette palette = w.palette();
    palette.setColor(QPalette::Window, color);
    w.setPalette(palette);
    // Makes Qt fill the widget with the palette's Window colour before painting it.
    w.setAutoFillBackground(true);
    co_return;
}

QCoro::Task<void> QtWindowControl::setBrightnessDark(bool dark)
{
    // Only Windows draws a system frame whose brightness follows this.
    Q_UNUSED(dark);
    window();
    co_return;
}

QCoro::Task<void> QtWindowControl::setTitle(QString title)
{
    window().setWindowTitle(title);
    co_return;
}

QCoro::Task<void> QtWindowControl::setResizable(bool on)
{
    window();
    _resizable = on;
    applySizeLimits();
    co_return;
}

QCoro::Task<void> QtWindowControl::setMinimizable(bool on)
{
    _minimizable = on;
    applyFrame();
    co_return;
}

QCoro::Task<void> QtWindowControl::setMaximizable(bool on)
{
    _maximizable = on;
    applyFrame();
    co_return;
}

QCoro::Task<void> QtWindowControl::setClosable(bool on)
{
    _closable = on;
    applyFrame();
    co_return;
}

QCoro::Task<void> QtWindowControl::setPreventClose(bool on)
{
    window();
    _preventClose = on;
    co_return;
}

QCoro::Task<bool> QtWindowControl::isPreventClose() { co_return _preventClose; }

QCoro::Task<void> QtWindowControl::show()
{
    QWidget &w = window();
    // show() alone keeps the window state, so a minimised window would stay minimised.
    if (w.isMinimized()) {
        setState(Qt::WindowMinimized, false);
    }
    w.show();
    w.raise();
    w.activateWindow();
    co_return;
}

QCoro::Task<void> QtWindowControl::hide()
{
    window().hide();
    co_return;
}

QCoro::Task<void> QtWindowControl::focus()
{
    QWidget &w = window();
    w.raise();
    w.activateWindow();
    co_return;
}

QCoro::Task<void> QtWindowControl::destroy()
{
    QWidget &w = window();
    endManualDrag();
    // Stays off after the call. `_destroying` additionally lets the close through should a handler
    // switch prevention on again while close() runs.
    _preventClose = false;
    _destroying = true;
    // The host owns the window and learns of its end from the accepted close.
    w.close();
    // The close may have deleted the window, hence the fresh check of the pointer rather than `w`.
    // If the window's own handler refused the close, it is at least hidden.
    if (_window && _window->isVisible()) {
        _window->hide();
    }
    _destroying = false;
    co_return;
}

QCoro::Task<void> QtWindowControl::startDragging()
{
    QWidget &w = window();
    // The handle is null until the native window exists, and startSystemMove() returns false where
    // the platform has no such move; both cases fall through to the manual drag.
    if (QWindow *handle = w.windowHandle(); handle && handle->startSystemMove()) {
        co_return;
    }
    // Distance from the window's corner to the pointer. Pointer (500, 300) and window (400, 250)
    // give (100, 50); when the pointer reaches (520, 310), the window moves to (420, 260).
    _dragOffset = QCursor::pos() - w.pos();
    if (!_dragging) {
        _dragging = true;
        // Filtering the application also catches mouse events that go to child widgets. A repeated
        // call during a drag only refreshes the offset.
        qApp->installEventFilter(this);
    }
    co_return;
}

void QtWindowControl::endManualDrag()
{
    if (_dragging) {
        _dragging = false;
        // The application object may already be gone when the destructor calls this during
        // shutdown.
        if (qApp) {
            qApp->removeEventFilter(this);
        }
    }
}

bool QtWindowControl::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true ends delivery, so during a drag, when this filter sits on both the
    // application and the window, closeRequested() is still emitted once per close.
    if (watched == _window && event->type() == QEvent::Close && _preventClose && !_destroying) {
        event->ignore();
        emit closeRequested();
        return true;
    }
    if (_dragging && _window) {
        if (event->type() == QEvent::MouseMove) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->buttons() & Qt::LeftButton) {
                _window->move(mouse->globalPosition().toPoint() - _dragOffset);
            } else {
                // A move without the left button means its release was never seen here; ending the
                // drag keeps the window from sticking to the pointer.
                endManualDrag();
            }
        } else if (event->type() == QEvent::MouseButtonRelease) {
            endManualDrag();
        }
    }
    // Drag events are passed on, so the widgets below still get their moves and releases.
    return WindowControl::eventFilter(watched, event);
}

} // namespace tovra
