#pragma once

#include "platform/window_control.h"

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QWidget>

namespace tovra {

// Window control on the host's top-level QWidget. A hidden title bar is a
// frameless window; equal minimum and maximum sizes fix the size; close
// prevention ignores the close event and emits closeRequested() instead.
// Calls after the window is gone throw std::runtime_error.
class QtWindowControl final : public WindowControl {
    Q_OBJECT
public:
    explicit QtWindowControl(QWidget *window, QObject *parent = nullptr);
    ~QtWindowControl() override;

    QCoro::Task<void> ensureInitialized() override;
    QCoro::Task<void> waitUntilReadyToShow(std::function<QCoro::Task<void>()> options) override;
    QCoro::Task<void> setTitleBarHidden(bool hidden, bool windowButtonsVisible) override;
    QCoro::Task<bool> isFullScreen() override;
    QCoro::Task<bool> isMaximized() override;
    QCoro::Task<bool> isMinimized() override;
    QCoro::Task<bool> isVisible() override;
    QCoro::Task<void> setFullScreen(bool on) override;
    QCoro::Task<void> unmaximize() override;
    QCoro::Task<void> restore() override;
    QCoro::Task<void> minimize() override;
    QCoro::Task<void> setSize(QSizeF size) override;
    QCoro::Task<void> setPosition(QPointF position) override;
    QCoro::Task<QRectF> bounds() override;
    QCoro::Task<void> setMinimumSize(QSizeF size) override;
    QCoro::Task<void> setMaximumSize(QSizeF size) override;
    QCoro::Task<void> setBackgroundColor(QColor color) override;
    QCoro::Task<void> setBrightnessDark(bool dark) override;
    QCoro::Task<void> setTitle(QString title) override;
    QCoro::Task<void> setResizable(bool on) override;
    QCoro::Task<void> setMinimizable(bool on) override;
    QCoro::Task<void> setMaximizable(bool on) override;
    QCoro::Task<void> setClosable(bool on) override;
    QCoro::Task<void> setPreventClose(bool on) override;
    QCoro::Task<bool> isPreventClose() override;
    QCoro::Task<void> show() override;
    QCoro::Task<void> hide() override;
    // Closes the window for real, whatever close prevention says.
    QCoro::Task<void> destroy() override;
    QCoro::Task<void> focus() override;
    // The system's move when the platform offers one, else the window follows
    // the pointer until the left button is released.
    QCoro::Task<void> startDragging() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget &window() const;
    // Re-applies the frame: frameless, or a title bar with the chosen buttons.
    void applyFrame();
    void setState(Qt::WindowStates states, bool on);
    void applySizeLimits();
    void endManualDrag();

    QPointer<QWidget> _window;
    bool _preventClose = false;
    bool _destroying = false;
    bool _resizable = true;
    bool _titleBarHidden = false;
    bool _minimizable = true;
    bool _maximizable = true;
    bool _closable = true;
    QSize _minimum{0, 0};
    QSize _maximum{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    bool _dragging = false;
    QPoint _dragOffset;
};

} // namespace tovra
