/*
 * Draws a title bar above the window's content and turns mouse input there into calls on the
 * native window or the desktop lifecycle. The constructor creates the widgets once; build() then
 * restyles them from the active theme, at construction and again on each language-change event,
 * and passes brightness and background on to the native window. The window calls are coroutine
 * tasks handed to detach(), so event handlers do not wait for them.
 */
#include "shared/window/desktop_window_frame.h"

#include "engine/ui/modal_overlay.h"

#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/engine.h"
#include "platform/platform_services.h"
#include "platform/window_control.h"
#include "shared/window/windows_desktop_lifecycle.h"

#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>
#include <QVBoxLayout>

namespace tovra {

namespace {

QColor mix(const QColor &from, const QColor &to, double t)
{
    // Premultiplied, so fading from transparent does not pass through black.
    const double fa = from.alphaF();
    const double ta = to.alphaF();
    const double a = fa + (ta - fa) * t;
    // Both ends weigh nothing here, and the channel formula below divides by `a`.
    if (a <= 0) {
        return QColor(0, 0, 0, 0);
    }
    // Each channel is weighted by its alpha, blended, then divided by the blended alpha. From
    // transparent black to white at alpha 0.08 with t = 0.5, `a` is 0.04 and red is (0.08 * 0.5) /
    // 0.04 = 1: still white, only fainter.
    auto channel = [&](double f, double v) { return (f * fa + (v * ta - f * fa) * t) / a; };
    QColor out;
    out.setRgbF(float(channel(from.redF(), to.redF())), float(channel(from.greenF(), to.greenF())),
                float(channel(from.blueF(), to.blueF())), float(a));
    return out;
}

// The brightness and background colour last sent to a native window.
const char *const kLastDarkProperty = "tovraFrameLastDark";
const char *const kLastBackgroundProperty = "tovraFrameLastBackground";

// The colour is taken by value because a coroutine keeps its parameters across suspension, while a
// reference could outlive the caller's colour. The background is sent only once the brightness
// call has finished.
QCoro::Task<void> sendBrightnessAndBackground(WindowControl *window, bool dark, QColor background)
{
    co_await window->setBrightnessDark(dark);
    co_await window->setBackgroundColor(background);
}

} // namespace

// --- WindowControlButton ----------------------------------------------------

WindowControlButton::WindowControlButton(const QString &label, Icon icon, bool isClose, Action action,
                                         QWidget *parent)
    : QAbstractButton(parent)
    , _icon(icon)
    , _isClose(isClose)
    , _action(std::move(action))
{
    setFixedSize(46, 36);
    setAccessibleName(label);
    // A click on a title bar button must not take keyboard focus away from the content.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    _fade.setDuration(kHoverAnimationMs);
    // The last animated value is stored because painting uses it as the strength of the
    // background, and setHovered() starts the next fade from it.
    connect(&_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _progress = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_action) {
            detach(_action(), QStringLiteral("window button ") + accessibleName());
        }
    });
}

QColor WindowControlButton::iconColor() const
{
    const AppTheme &theme = activeAppTheme();
    // The icon colour follows `_hovered` and switches at once; only the background fades.
    return _isClose && _hovered ? theme.windowCloseHoverIcon : theme.windowControlIcon;
}

QColor WindowControlButton::hoverBackground() const
{
    const AppTheme &theme = activeAppTheme();
    if (_isClose) {
        return theme.windowCloseHoverBackground;
    }
    QColor shade = theme.onSurface;
    // Scales the colour's own opacity: an opaque onSurface becomes a tint of alpha 0.08.
    shade.setAlphaF(shade.alphaF() * 0.08);
    return shade;
}

void WindowControlButton::setHovered(bool hovered)
{
    if (_hovered == hovered) {
        return;
    }
    _hovered = hovered;
    _fade.stop();
    // Starting from the current strength keeps a reversed fade from jumping: if the pointer leaves
    // at 0.4, the background goes from 0.4 down to 0 rather than from 1.
    _fade.setStartValue(_progress);
    _fade.setEndValue(hovered ? 1.0 : 0.0);
    _fade.start();
    // The close icon changes colour with `_hovered`, so a repaint is asked for without waiting for
    // the first animation step.
    update();
}

void WindowControlButton::enterEvent(QEnterEvent *event)
{
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void WindowControlButton::leaveEvent(QEvent *event)
{
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void WindowControlButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (_progress > 0) {
        painter.fillRect(rect(), mix(QColor(0, 0, 0, 0), hoverBackground(), _progress));
    }
    QPen pen(iconColor(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // An 18-unit icon box in the middle; the strokes keep inside it.
    const QPointF c = QRectF(rect()).center();
    // In the 46 by 36 button the centre is (23, 18), so the minimise stroke runs from x = 17 to x
    // = 29, and the cross spans 18 to 28 across and 13 to 23 down.
    if (_icon == Icon::minimise) {
        painter.drawLine(QPointF(c.x() - 6, c.y()), QPointF(c.x() + 6, c.y()));
    } else {
        painter.drawLine(QPointF(c.x() - 5, c.y() - 5), QPointF(c.x() + 5, c.y() + 5));
        painter.drawLine(QPointF(c.x() + 5, c.y() - 5), QPointF(c.x() - 5, c.y() + 5));
    }
}

// --- DesktopWindowFrame -----------------------------------------------------

DesktopWindowFrame::DesktopWindowFrame(QWidget *child, QWidget *parent, WindowControl *window,
                                       AfterNextFrame afterNextFrame)
    : QWidget(parent)
    , _window(window)
    , _afterNextFrame(std::move(afterNextFrame))
{
    setObjectName(QStringLiteral("desktopWindowFrame"));
    setAttribute(Qt::WA_StyledBackground);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _bar = new QWidget(this);
    _bar->setObjectName(QStringLiteral("desktopWindowTitleBar"));
    _bar->setAttribute(Qt::WA_StyledBackground);
    _bar->setFixedHeight(kTitleBarHeight);
    auto *row = new QHBoxLayout(_bar);
    // The bottom border is drawn by the style sheet inside the 36 pixels.
    row->setContentsMargins(0, 0, 0, 1);
    row->setSpacing(0);

    _dragArea = new QWidget(_bar);
    _dragArea->setObjectName(QStringLiteral("desktopWindowDragArea"));
    // The drag area is a plain QWidget with no handlers of its own, so the frame watches its mouse
    // presses in eventFilter().
    _dragArea->installEventFilter(this);
    // The stretch gives the drag area all the width the two buttons leave and keeps them at the
    // right end.
    row->addWidget(_dragArea, 1);

    _minimise = new WindowControlButton(QStringLiteral("Свернуть"), WindowControlButton::Icon::minimise, false,
                                        [self = QPointer<DesktopWindowFrame>(this)]() { return self->control().minimize(); }, _bar);
    _minimise->setObjectName(QStringLiteral("desktopWindowMinimize"));
    row->addWidget(_minimise);
    // Closing goes to the desktop lifecycle, which hides to the tray, and not to the window
    // control as minimising does.
    _close = new WindowControlButton(QStringLiteral("Закрыть"), WindowControlButton::Icon::close, true,
                                     []() { return WindowsDesktopLifecycle::instance().hideToTray(); }, _bar);
    _close->setObjectName(QStringLiteral("desktopWindowClose"));
    row->addWidget(_close);
    column->addWidget(_bar);

    // Without a child, an empty zero-sized widget takes its place, so the overlay host and the
    // layout below have a widget to work with.
    _child = child ? child : new QWidget;
    if (!child) {
        _child->setFixedSize(0, 0);
    }
    // From here the frame is the Qt parent of the child and deletes it along with itself.
    _child->setParent(this);
    // Dialogs, sheets and snack bars cover only the content: the title bar's
    // buttons stay usable, so the window still closes to the tray under a dialog.
    setOverlayHost(_child);
    column->addWidget(_child, 1);

    // Comes last because build() uses both buttons.
    build();
}

WindowControl &DesktopWindowFrame::control() const
{
    return _window ? *_window : windowControl();
}

void DesktopWindowFrame::build()
{
    const AppTheme &theme = activeAppTheme();
    // A theme may leave the app bar colour unset (an invalid QColor); the bar then takes the
    // page's colour.
    const QColor barColor = theme.appBarBackground.isValid() ? theme.appBarBackground : theme.pageBackground;
    // A widget's style sheet also applies to its descendants, so the rules select by object name
    // and leave the content alone.
    setStyleSheet(QStringLiteral("#desktopWindowFrame { background-color: %1; }"
                                 " #desktopWindowTitleBar { background-color: %2; border-bottom: 1px solid %3; }")
                      .arg(cssColor(theme.pageBackground), cssColor(barColor), cssColor(theme.divider)));
    // The buttons read their colours from the theme while painting, not from the style sheet, so
    // they are asked to repaint.
    _minimise->update();
    _close->update();
    _syncNativeWindow();
}

void DesktopWindowFrame::_syncNativeWindow()
{
    // Taken as a pointer rather than through control(), whose reference cannot express that there
    // is no window control.
    WindowControl *target = _window ? _window.data() : platformServices().windowControl;
    if (!target) {
        return;
    }
    const AppTheme &theme = activeAppTheme();
    const bool dark = theme.dark;
    const QColor background = theme.pageBackground;
    // Every route has a frame of its own but they all stand in one native window,
    // so the pair last sent is remembered on that window: a pushed route sends
    // nothing new, and a theme switch reaches the window once however many routes
    // are stacked.
    const QVariant lastDark = target->property(kLastDarkProperty);
    const QVariant lastBackground = target->property(kLastBackgroundProperty);
    // On the first sync the property is unset and toBool() would read it as a light theme;
    // isValid() tells the two apart.
    if (lastDark.isValid() && lastDark.toBool() == dark && lastBackground.value<QColor>() == background) {
        return;
    }
    // Remembered before the send is queued, so another frame syncing the same pair in the meantime
    // finds it and queues nothing.
    target->setProperty(kLastDarkProperty, dark);
    target->setProperty(kLastBackgroundProperty, background);
    // The send runs later, when the window control may be gone, so it is held by a guarded
    // pointer. Brightness and colour are captured as values and stay the pair just remembered,
    // even if the theme changes before then.
    QPointer<WindowControl> window(target);
    auto send = [window, dark, background] {
        if (!window) {
            return;
        }
        detach(sendBrightnessAndBackground(window.data(), dark, background),
               QStringLiteral("sync the native window with the theme"));
    };
    // A scheduler passed to the constructor takes the place of the default one.
    if (_afterNextFrame) {
        _afterNextFrame(std::move(send));
    } else {
        runAfterNextFrame(std::move(send));
    }
}

void DesktopWindowFrame::changeEvent(QEvent *event)
{
    // build() sets a style sheet, which raises a style change and not another language change, so
    // this does not call itself again.
    if (event->type() == QEvent::LanguageChange) {
        build();
    }
    QWidget::changeEvent(event);
}

bool DesktopWindowFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _dragArea && event->type() == QEvent::MouseButtonPress) {
        auto *press = static_cast<QMouseEvent *>(event);
        if (press->button() == Qt::LeftButton) {
            detach(control().startDragging(), QStringLiteral("drag the window"));
            // The press is consumed here and does not reach the drag area; other buttons and
            // events take the default path below.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_desktop_window_frame.cpp"
