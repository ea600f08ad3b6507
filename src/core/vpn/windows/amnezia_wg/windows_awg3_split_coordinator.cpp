/*
 * Builds the split router's configuration and supervises its start. The configuration is built
 * before the router is touched, so a refused policy or a missing DNS server leaves the router's
 * state as it was. Once the router's start has been tried, a failure rolls it back before the
 * error is passed on.
 */
#include "core/vpn/windows/amnezia_wg/windows_awg3_split_coordinator.h"

#include "platform/desktop_services.h"

namespace tovra {

WindowsAwg3SplitCoordinator::WindowsAwg3SplitCoordinator(WindowsTools &tools, TrustedFileStore &files,
                                                                     Scheduler &scheduler)
    : _tools(tools)
    , _router(tools, files, scheduler)
{
}

// Both separators count, so "C:\Apps\a.exe" gives "a.exe".
QString WindowsAwg3SplitCoordinator::_windowsFileName(const QString &path)
{
    QString normalised = path;
    normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normalised.split(QLatin1Char('/')).last();
}

QCoro::Task<void> WindowsAwg3SplitCoordinator::start(QStringList dnsServers, WindowsAwg3RouteContext context,
                                                     VpnSplitTunnelPolicy policy)
{
    if (!policy.requiresProcessAwareWindowsRuntime()) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_SPLIT_POLICY_INVALID"),
                                 QStringLiteral("AWG3 split coordinator requires a process-aware policy"));
    }
    const QString executable = _tools.environment().executablePath();
    const QString configuration =
        WindowsAwg3SplitConfigBuilder::buildJson(executable, _windowsFileName(executable), dnsServers, context, policy);
    std::exception_ptr failure;
    try {
        co_await _router.start(configuration);
        // The router's start returns once its adapter exists; the process may have ended since, so
        // it is asked once more.
        const bool running = co_await _router.isRunning();
        if (!running) {
            throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_SPLIT_RUNTIME_NOT_READY"),
                                     QStringLiteral("The AWG3 process-policy router did not remain active"));
        }
    } catch (...) {
        // A coroutine cannot await inside a catch handler, so the error is kept and the rollback
        // runs after it.
        failure = std::current_exception();
    }
    if (failure) {
        // Errors of the rollback are ignored so that the caller gets the original failure.
        co_await _router.stop(true);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> WindowsAwg3SplitCoordinator::stop() { co_await _router.stop(false); }

QCoro::Task<bool> WindowsAwg3SplitCoordinator::isRunning()
{
    const bool running = co_await _router.isRunning();
    co_return running;
}

QCoro::Task<bool> WindowsAwg3SplitCoordinator::hasOwnedState()
{
    const bool owned = co_await _router.hasOwnedState();
    co_return owned;
}

} // namespace tovra
