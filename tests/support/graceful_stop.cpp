/*
 * Turns SIGTERM and SIGINT into an orderly exit on the Qt event loop. The signal handler writes
 * one byte to a process-wide pipe, a QSocketNotifier wakes on it, and stop() starts the
 * lifecycle's exit as a coroutine. The quit callback is the fallback when that exit throws, is
 * abandoned or is asked for a second time.
 */
#include "tests/support/graceful_stop.h"

#include "engine/async/detach.h"
#include "shared/window/windows_desktop_lifecycle.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace tovra {

namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_previousTerm = {};
struct sigaction g_previousInt = {};

// write() may be called in a signal handler; Qt calls and stdio may not. The byte is the signal
// number, 15 for SIGTERM.
void onStopSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
}

} // namespace

GracefulStop::GracefulStop(WindowsDesktopLifecycle &lifecycle, Quit quit, QObject *parent)
    : QObject(parent)
    , _lifecycle(lifecycle)
    , _quit(std::move(quit))
{
}

// The earlier handlers go back before the pipe closes, so no signal writes to a closed descriptor,
// and the notifier goes before the descriptor it watches.
GracefulStop::~GracefulStop()
{
    if (!_installed) {
        return;
    }
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    delete _notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

bool GracefulStop::installSignalHandlers()
{
    // An open g_pipe belongs to another instance: the pipe and the saved actions have room for
    // one.
    if (_installed || g_pipe[0] >= 0 || ::pipe(g_pipe) != 0) {
        return false;
    }
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    _notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &GracefulStop::_onPipe);
    struct sigaction action = {};
    action.sa_handler = &onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &g_previousTerm);
    ::sigaction(SIGINT, &action, &g_previousInt);
    _installed = true;
    return true;
}

void GracefulStop::_onPipe()
{
    char byte = 0;
    if (::read(g_pipe[0], &byte, 1) == 1) {
        stop(static_cast<unsigned char>(byte));
    }
}

void GracefulStop::stop(int signal)
{
    if (_signal) {
        std::fprintf(stderr, "tovra-dev: asked again to stop; ending now\n");
        _quit(exitCode());
        return;
    }
    _signal = signal;
    std::fprintf(stderr, "tovra-dev: asked to stop; disconnecting first\n");
    // The failure callback may run after this object is gone.
    QPointer<GracefulStop> self(this);
    detach(_leave(), [self](std::exception_ptr error) {
        std::fprintf(stderr, "tovra-dev: the controlled exit failed (%s); ending now\n",
                     qPrintable(detail::describeException(error)));
        if (self) {
            self->_quit(self->exitCode());
        }
    });
}

QCoro::Task<void> GracefulStop::_leave()
{
    QPointer<GracefulStop> self(this);
    co_await _lifecycle.requestExit();
    // A clean-up that failed abandons the exit and shows the window again; asked
    // to stop, the process ends all the same.
    if (self && !_lifecycle.exitInProgress()) {
        std::fprintf(stderr, "tovra-dev: the VPN did not disconnect; ending now\n");
        _quit(exitCode());
    }
}

} // namespace tovra
