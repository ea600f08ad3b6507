/*
 * Fixed name lists decide which protocols may fail over and which error codes let continuesAfter()
 * move on.
 */
#include "core/vpn/vpn_failover_loop.h"

#include <QStringList>

namespace tovra {

bool VpnFailoverRules::supports(const QString &protocol)
{
    // Case and outer spaces don't matter: " hysteria2 " matches.
    const QString p = protocol.trimmed().toUpper();
    return p == QLatin1String("VLESS_REALITY") || p == QLatin1String("HYSTERIA2");
}

bool VpnFailoverRules::isRetryable(const std::optional<QString> &errorCode)
{
    static const QStringList codes = {
        QStringLiteral("VPN_REALITY_DATA_PLANE_UNAVAILABLE"), QStringLiteral("VPN_HYSTERIA_DATA_PLANE_UNAVAILABLE"),
        QStringLiteral("VPN_WINDOWS_DATA_PLANE_NOT_READY"), QStringLiteral("VPN_PROTOCOL_RUNTIME_UNAVAILABLE")};
    // The match is case-sensitive; a missing code isn't retryable and ends the walk.
    return errorCode && codes.contains(*errorCode);
}

} // namespace tovra
