#pragma once

#include <QColor>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace tovra {

// Drives the host's top-level window (the engine view's window). Sizes and
// positions are logical units. Emits closeRequested() instead of closing while
// close prevention is on.
class WindowControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QCoro::Task<void> ensureInitialized() = 0;
    // Runs `options` once the window may be shown, and completes after it.
    virtual QCoro::Task<void> waitUntilReadyToShow(std::function<QCoro::Task<void>()> options) = 0;

    virtual QCoro::Task<void> setTitleBarHidden(bool hidden, bool windowButtonsVisible) = 0;
    virtual QCoro::Task<bool> isFullScreen() = 0;
    virtual QCoro::Task<bool> isMaximized() = 0;
    virtual QCoro::Task<bool> isMinimized() = 0;
    virtual QCoro::Task<bool> isVisible() = 0;
    virtual QCoro::Task<void> setFullScreen(bool on) = 0;
    virtual QCoro::Task<void> unmaximize() = 0;
    virtual QCoro::Task<void> restore() = 0;
    virtual QCoro::Task<void> minimize() = 0;
    virtual QCoro::Task<void> setSize(QSizeF size) = 0;
    virtual QCoro::Task<void> setPosition(QPointF position) = 0;
    virtual QCoro::Task<QRectF> bounds() = 0;
    virtual QCoro::Task<void> setMinimumSize(QSizeF size) = 0;
    virtual QCoro::Task<void> setMaximumSize(QSizeF size) = 0;
    virtual QCoro::Task<void> setBackgroundColor(QColor color) = 0;
    virtual QCoro::Task<void> setBrightnessDark(bool dark) = 0;
    virtual QCoro::Task<void> setTitle(QString title) = 0;
    virtual QCoro::Task<void> setResizable(bool on) = 0;
    virtual QCoro::Task<void> setMinimizable(bool on) = 0;
    virtual QCoro::Task<void> setMaximizable(bool on) = 0;
    virtual QCoro::Task<void> setClosable(bool on) = 0;
    virtual QCoro::Task<void> setPreventClose(bool on) = 0;
    virtual QCoro::Task<bool> isPreventClose() = 0;
    // Shows the window, restoring it first when minimised; shown active.
    virtual QCoro::Task<void> show() = 0;
    virtual QCoro::Task<void> hide() = 0;
    virtual QCoro::Task<void> focus() = 0;
    virtual QCoro::Task<void> destroy() = 0;
    // Moves the window with the pointer until the button is released.
    virtual QCoro::Task<void> startDragging() = 0;

signals:
    void closeRequested();
};

} // namespace tovra
