/*
 * Builds the split router's JSON configuration from the policy, route context and DNS servers,
 * then hands it to the router. A start succeeds only if the router still reports running
 * afterwards; otherwise the router is stopped and the caller gets the first error. The other calls
 * pass straight through to the router, which holds the state.
 */
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_split_coordinator.h"

#include "platform/desktop_services.h"

namespace tovra {

WindowsAmneziaWg3SplitCoordinator::WindowsAmneziaWg3SplitCoordinator(WindowsTools &tools, TrustedFileStore &files,
                                                                     Scheduler &scheduler)
    : _tools(tools)
    , _router(tools, files, scheduler)
{
}

QString WindowsAmneziaWg3SplitCoordinator::_windowsFileName(const QString &path)
{
    // Both separators are folded into one before the split, so "C:\Apps\tovra.exe" gives
    // "tovra.exe". A path without a separator comes back whole, and one ending in a separator
    // gives an empty string.
    QString normalised = path;
    normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normalised.split(QLatin1Char('/')).last();
}

QCoro::Task<void> WindowsAmneziaWg3SplitCoordinator::start(QStringList dnsServers, WindowsAmneziaWg3RouteContext context,
                                                     VpnSplitTunnelPolicy policy)
{
    if (!policy.requiresProcessAwareWindowsRuntime()) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_SPLIT_POLICY_INVALID"),
                                 QStringLiteral("AWG3 split coordinator requires a process-aware policy"));
    }
    const QString executable = _tools.environment().executablePath();
    const QString configuration =
        WindowsAmneziaWg3SplitConfigBuilder::buildJson(executable, _windowsFileName(executable), dnsServers, context, policy);
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // router is stopped after the block.
    std::exception_ptr failure;
    try {
        co_await _router.start(configuration);
        const bool running = co_await _router.isRunning();
        if (!running) {
            throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_SPLIT_RUNTIME_NOT_READY"),
                                     QStringLiteral("The AWG3 process-policy router did not remain active"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await _router.stop(true);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> WindowsAmneziaWg3SplitCoordinator::stop() { co_await _router.stop(false); }

QCoro::Task<bool> WindowsAmneziaWg3SplitCoordinator::isRunning()
{
    const bool running = co_await _router.isRunning();
    co_return running;
}

QCoro::Task<bool> WindowsAmneziaWg3SplitCoordinator::hasOwnedState()
{
    const bool owned = co_await _router.hasOwnedState();
    co_return owned;
}

} // namespace tovra
