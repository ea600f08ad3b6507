#include "core/vpn/vpn_exit_disconnect.h"

namespace tovra {

QCoro::Task<void> disconnectForApplicationExit(std::shared_ptr<VpnExitDisconnect> vpn)
{
    const VpnExitDisconnect::Outcome outcome = co_await vpn->disconnectForExit();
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
