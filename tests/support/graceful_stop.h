#pragma once

// The development client's answer to SIGTERM and SIGINT (scripts/run's timer,
// Ctrl-C, a kill): it leaves the way the tray's Exit does, so that the VPN is
// disconnected and the stand-in engine ended before the window goes and the host
// ends the process. Not part of the product.

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <functional>

class QSocketNotifier;

namespace tovra {

class WindowsDesktopLifecycle;

class GracefulStop : public QObject {
    Q_OBJECT
public:
    // Ends the process at once with the code (an abandoned exit, a second signal).
    using Quit = std::function<void(int exitCode)>;

    GracefulStop(WindowsDesktopLifecycle &lifecycle, Quit quit, QObject *parent = nullptr);
    // Puts the signals' earlier handling back.
    ~GracefulStop() override;

    // SIGTERM and SIGINT start stop(); the handler only writes to a pipe, and the
    // stop runs on the event loop. One instance at a time.
    bool installSignalHandlers();

    // The first call asks for the controlled exit; a later one quits at once.
    void stop(int signal);
    // The first signal that asked to stop, 0 while none did.
    int stopSignal() const { return _signal; }
    // The exit code a process ended by `signal` reports.
    int exitCode() const { return _signal ? 128 + _signal : 0; }

private:
    QCoro::Task<void> _leave();
    void _onPipe();

    WindowsDesktopLifecycle &_lifecycle;
    Quit _quit;
    int _signal = 0;
    QPointer<QSocketNotifier> _notifier;
    bool _installed = false;
};

} // namespace tovra
