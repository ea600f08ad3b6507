#pragma once

#include "shared/window/desktop_window_actions.h"
#include "shared/window/native_tray_bridge.h"

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace tovra {

Q_DECLARE_LOGGING_CATEGORY(lcWindowLifecycle)

class WindowControl;

// What closing and exiting mean: closing hides the window to the tray; the only
// way out is requestExit, which first runs the one registered exit clean-up (the
// main shell's VPN disconnect) and abandons the exit when it fails.
class WindowsDesktopLifecycle : public QObject {
    Q_OBJECT
public:
    using ExitCleanup = std::function<QCoro::Task<void>()>;

    // Without a window control, the installed platform service is used.
    WindowsDesktopLifecycle(std::unique_ptr<DesktopWindowActions> windowActions,
                            std::unique_ptr<NativeTrayBridge> trayBridge, WindowControl *windowEvents = nullptr,
                            QObject *parent = nullptr);
    ~WindowsDesktopLifecycle() override;

    // Built on first use on window control and the host channel; kept for the process.
    static WindowsDesktopLifecycle &instance();
    // Drops the process-wide object; the next instance() builds a new one. Tests only.
    static void resetInstanceForTests();
    // Makes `replacement` the process-wide object (tests only; the old one is dropped).
    static void setInstanceForTests(std::unique_ptr<WindowsDesktopLifecycle> replacement);

    // Close prevention on, window "close" events handled, the tray's exit request
    // answered. A second call does nothing.
    QCoro::Task<void> initialize();
    // Completes when the window is gone or the exit was abandoned; exitInProgress()
    // tells which. A request while one runs returns at once.
    QCoro::Task<void> requestExit();
    // Hides the window unless an exit is in progress.
    QCoro::Task<void> hideToTray();
    // The window event "close" (system close button, Alt+F4, taskbar).
    void onWindowClose();

    // Replaces any earlier pair.
    void registerExitCleanup(const QObject *owner, ExitCleanup callback);
    // Clears the pair only when `owner` is the one that registered it.
    void unregisterExitCleanup(const QObject *owner);

    bool isInitialized() const { return _initialized; }
    bool exitInProgress() const { return _exitInProgress; }
    bool hasExitCleanup() const { return bool(_cleanupCallback); }

private:
    QCoro::Task<void> _finishExit();
    QCoro::Task<void> _recoverFromFailedFinish();

    std::unique_ptr<DesktopWindowActions> _windowActions;
    std::unique_ptr<NativeTrayBridge> _trayBridge;
    QPointer<WindowControl> _windowEvents;
    bool _initialized = false;
    bool _exitInProgress = false;
    // Compared only, never dereferenced: a token may be gone when it is compared.
    const QObject *_cleanupOwner = nullptr;
    ExitCleanup _cleanupCallback;
};

} // namespace tovra
