#include "core/vpn/vpn_exit_disconnect.h"

#include "core/vpn/model/vpn_diagnostics.h"

namespace tovra {

QCoro::Task<void> disconnectForApplicationExit(std::shared_ptr<VpnExitDisconnect> vpn)
{
    const VpnExitDisconnect::Outcome outcome = co_await vpn->disconnectForExit();
    // The process ends right after a clean-up that succeeds: the connection log
    // keeps the disconnect's last lines, which are written on later turns.
    co_await VpnDiagnostics::idle();
    if (outcome.disconnected) {
        co_return;
    }
    const QString message = outcome.lastErrorMessage.value_or(QString()).trimmed();
    if (message.isEmpty()) {
        throw ApplicationExitStateError("VPN did not reach the disconnected state before application Exit.");
    }
    throw ApplicationExitStateError(("VPN cleanup before application Exit failed: " + message).toStdString());
}

} // namespace tovra
