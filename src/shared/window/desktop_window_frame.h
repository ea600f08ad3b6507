#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

namespace tovra {

class WindowControl;

// One button of the custom title bar: 46 × 36, its icon drawn at 18, a hover
// background faded in over 120 ms. The label is its accessible name only: no
// text, no tooltip.
class WindowControlButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Icon { minimise, close };
    using Action = std::function<QCoro::Task<void>()>;

    WindowControlButton(const QString &label, Icon icon, bool isClose, Action action, QWidget *parent = nullptr);

    bool isHovered() const { return _hovered; }
    bool isClose() const { return _isClose; }
    // The colours for the active theme, as drawn now.
    QColor iconColor() const;
    QColor hoverBackground() const;
    // 0 = no hover background, 1 = the full one (the animation's current value).
    double hoverProgress() const { return _progress; }
    static constexpr int kHoverAnimationMs = 120;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void setHovered(bool hovered);

    Icon _icon;
    bool _isClose;
    Action _action;
    bool _hovered = false;
    double _progress = 0;
    QVariantAnimation _fade;
};

// The custom title bar above every route: a 36-pixel bar with a drag area,
// minimise and close to tray; it keeps the native window's brightness and
// background colour in step with the active theme.
class DesktopWindowFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTitleBarHeight = 36;
    // "Next frame" hook: runs the callback after the next frame has been drawn.
    using AfterNextFrame = std::function<void(std::function<void()>)>;

    // Takes `child` (the route content); a null child gets an empty 0 × 0 box.
    // Without a window control the installed platform service is used; without an
    // after-next-frame hook the engine view's next-frame callback is used.
    explicit DesktopWindowFrame(QWidget *child, QWidget *parent = nullptr, WindowControl *window = nullptr,
                                AfterNextFrame afterNextFrame = {});

    QWidget *child() const { return _child; }
    QWidget *titleBar() const { return _bar; }
    WindowControlButton *minimiseButton() const { return _minimise; }
    WindowControlButton *closeButton() const { return _close; }

    // Restyles with the active theme and syncs the native window (the root
    // calls it on every rebuild through the language-change event).
    void build();

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _syncNativeWindow();
    WindowControl &control() const;

    QPointer<WindowControl> _window;
    AfterNextFrame _afterNextFrame;
    QWidget *_bar;
    QWidget *_dragArea;
    WindowControlButton *_minimise;
    WindowControlButton *_close;
    QWidget *_child;
};

} // namespace tovra
