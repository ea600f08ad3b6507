/*
 * Decides what a close event and an exit request do to the window. initialize() connects the
 * window's close signal and the tray's handler to this object; from then on a close hides the
 * window, while an exit request runs the clean-up and then _finishExit. _exitInProgress links the
 * two: while it is set, closes, hides and further exit requests return at once, so each failed
 * exit has to clear it. A failed clean-up has changed nothing else, but a failure in _finishExit
 * may have undone part of the setup, which _recoverFromFailedFinish puts back.
 */
#include "shared/window/windows_desktop_lifecycle.h"

#include "engine/async/detach.h"
#include "platform/platform_services.h"
#include "platform/window_control.h"

#include <exception>

namespace tovra {

Q_LOGGING_CATEGORY(lcWindowLifecycle, "tovra.window.lifecycle")

namespace {

WindowsDesktopLifecycle *g_instance = nullptr;

} // namespace

WindowsDesktopLifecycle::WindowsDesktopLifecycle(std::unique_ptr<DesktopWindowActions> windowActions,
                                                 std::unique_ptr<NativeTrayBridge> trayBridge,
                                                 WindowControl *windowEvents, QObject *parent)
    : QObject(parent)
    , _windowActions(std::move(windowActions))
    , _trayBridge(std::move(trayBridge))
    , _windowEvents(windowEvents)
{
}

WindowsDesktopLifecycle::~WindowsDesktopLifecycle() = default;

WindowsDesktopLifecycle &WindowsDesktopLifecycle::instance()
{
    if (!g_instance) {
        g_instance = new WindowsDesktopLifecycle(std::make_unique<WindowManagerDesktopWindowActions>(),
                                                 std::make_unique<MethodChannelNativeTrayBridge>());
    }
    return *g_instance;
}

void WindowsDesktopLifecycle::resetInstanceForTests()
{
    delete g_instance;
    g_instance = nullptr;
}

void WindowsDesktopLifecycle::setInstanceForTests(std::unique_ptr<WindowsDesktopLifecycle> replacement)
{
    delete g_instance;
    g_instance = replacement.release();
}

QCoro::Task<void> WindowsDesktopLifecycle::initialize()
{
    if (_initialized) {
        co_return;
    }
    // Set before the first co_await, so that a second call made while this one is suspended cannot
    // connect the signal twice. It stays set if a later step throws.
    _initialized = true;
    WindowControl *events = _windowEvents ? _windowEvents.data() : &windowControl();
    _windowEvents = events;
    connect(events, &WindowControl::closeRequested, this, &WindowsDesktopLifecycle::onWindowClose);
    // Comes after the connect, so that a close held back from here on already has its handler.
    co_await _windowActions->setPreventClose(true);
    co_await _trayBridge->setExitRequestedHandler([this] { return requestExit(); });
}

void WindowsDesktopLifecycle::onWindowClose()
{
    if (_exitInProgress) {
        return;
    }
    detach(hideToTray(), QStringLiteral("hide the window to the tray"));
}

QCoro::Task<void> WindowsDesktopLifecycle::hideToTray()
{
    // Repeated from onWindowClose because this method is public and can be called directly.
    if (_exitInProgress) {
        co_return;
    }
    co_await _windowActions->hide();
}

void WindowsDesktopLifecycle::registerExitCleanup(const QObject *owner, ExitCleanup callback)
{
    _cleanupOwner = owner;
    _cleanupCallback = std::move(callback);
}

void WindowsDesktopLifecycle::unregisterExitCleanup(const QObject *owner)
{
    // If A registers and then B does, a late call from A finds B here and leaves B's clean-up in
    // place.
    if (_cleanupOwner != owner) {
        return;
    }
    _cleanupOwner = nullptr;
    _cleanupCallback = nullptr;
}

QCoro::Task<void> WindowsDesktopLifecycle::requestExit()
{
    if (_exitInProgress) {
        co_return;
    }
    // Set before the clean-up is awaited: a second request arriving while it is suspended must not
    // start it again.
    _exitInProgress = true;

    if (_cleanupCallback) {
        // A copy: the clean-up may unregister itself (the shell going away) while it runs.
        const ExitCleanup cleanup = _cleanupCallback;
        // co_await is not allowed inside a catch block, so the exception is kept here and handled
        // after it.
        std::exception_ptr failure;
        try {
            co_await cleanup();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            qCWarning(lcWindowLifecycle).noquote()
                << QStringLiteral("Controlled VPN cleanup before Exit failed: ") + detail::describeException(failure);
            // Close prevention and the tray handler have not been touched yet, so clearing the
            // flag is enough to make close and exit work again. The window is shown because it may
            // be hidden in the tray.
            _exitInProgress = false;
            std::exception_ptr restoreFailure;
            try {
                co_await _windowActions->show();
                co_await _windowActions->focus();
            } catch (...) {
                restoreFailure = std::current_exception();
            }
            if (restoreFailure) {
                qCWarning(lcWindowLifecycle).noquote()
                    << QStringLiteral("Could not restore Tovra after failed Exit cleanup: ")
                           + detail::describeException(restoreFailure);
            }
            co_return;
        }
    }

    std::exception_ptr finishFailure;
    try {
        co_await _finishExit();
    } catch (...) {
        finishFailure = std::current_exception();
    }
    if (finishFailure) {
        // The window is still there: without this the process could never exit
        // again and close would no longer hide the window.
        qCWarning(lcWindowLifecycle).noquote()
            << QStringLiteral("Exit could not close the window: ") + detail::describeException(finishFailure);
        co_await _recoverFromFailedFinish();
        // Unlike a failed clean-up, this reaches the caller as an exception. The recovery before
        // it logs its own failures and does not throw them, so the original one is what arrives.
        std::rethrow_exception(finishFailure);
    }
}

// The first step that throws ends the sequence, so the window is destroyed only after the two
// others have succeeded. On success _exitInProgress stays true.
QCoro::Task<void> WindowsDesktopLifecycle::_finishExit()
{
    co_await _windowActions->setPreventClose(false);
    co_await _trayBridge->setExitRequestedHandler({});
    co_await _windowActions->destroy();
}

// Each step has its own try, so that one failure does not keep the later ones from running; only
// the first failure is kept for the log.
QCoro::Task<void> WindowsDesktopLifecycle::_recoverFromFailedFinish()
{
    _exitInProgress = false;
    std::exception_ptr failure;
    try {
        co_await _windowActions->setPreventClose(true);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await _trayBridge->setExitRequestedHandler([this] { return requestExit(); });
    } catch (...) {
        failure = failure ? failure : std::current_exception();
    }
    try {
        co_await _windowActions->show();
        co_await _windowActions->focus();
    } catch (...) {
        failure = failure ? failure : std::current_exception();
    }
    if (failure) {
        qCWarning(lcWindowLifecycle).noquote()
            << QStringLiteral("Could not restore Tovra after a failed Exit: ") + detail::describeException(failure);
    }
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_windows_desktop_lifecycle.cpp"
