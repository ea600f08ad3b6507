/*
 * Gives the VPN value types their text forms and derived values. The Text functions put the enum
 * name in front of what the Name functions return, and the policy fingerprint starts from the same
 * mode name, so renaming a mode changes both. A connect target can derive a second target that
 * goes straight to its fallback server, and the exception builds its text once, on construction.
 */
#include "core/vpn/model/vpn_connection_types.h"

#include <algorithm>

namespace tovra {

QString vpnConnectionStatusName(VpnConnectionStatus status)
{
    switch (status) {
    case VpnConnectionStatus::disconnected: return QStringLiteral("disconnected");
    case VpnConnectionStatus::connecting: return QStringLiteral("connecting");
    case VpnConnectionStatus::connected: return QStringLiteral("connected");
    case VpnConnectionStatus::disconnecting: return QStringLiteral("disconnecting");
    case VpnConnectionStatus::error: return QStringLiteral("error");
    }
    return {};
}

QString vpnConnectionStatusText(VpnConnectionStatus status)
{
    return QStringLiteral("VpnConnectionStatus.") + vpnConnectionStatusName(status);
}

QString vpnSplitTunnelModeName(VpnSplitTunnelMode mode)
{
    switch (mode) {
    case VpnSplitTunnelMode::disabled: return QStringLiteral("disabled");
    case VpnSplitTunnelMode::includeOnly: return QStringLiteral("includeOnly");
    case VpnSplitTunnelMode::excludeSelected: return QStringLiteral("excludeSelected");
    }
    return {};
}

QString vpnSplitTunnelModeText(VpnSplitTunnelMode mode)
{
    return QStringLiteral("VpnSplitTunnelMode.") + vpnSplitTunnelModeName(mode);
}

const VpnSplitTunnelPolicy &VpnSplitTunnelPolicy::disabled()
{
    static const VpnSplitTunnelPolicy policy;
    return policy;
}

bool VpnSplitTunnelPolicy::requiresProcessAwareWindowsRuntime() const
{
    if (mode == VpnSplitTunnelMode::disabled)
        return false;
    // Routes alone do not count: an includeOnly policy holding nothing but routes returns false,
    // while one process name makes it true.
    return !executablePaths.isEmpty() || !processNames.isEmpty() || !directExecutablePaths.isEmpty()
        || !directProcessNames.isEmpty();
}

namespace {

QString fingerprintPart(const QStringList &entries)
{
    QStringList normalized;
    normalized.reserve(entries.size());
    for (const QString &entry : entries) {
        // " Chrome.EXE " and "chrome.exe" both become "chrome.exe"; blank entries vanish, but
        // duplicates stay and do change the result.
        QString value = entry.trimmed().toLower();
        if (!value.isEmpty())
            normalized.append(std::move(value));
    }
    // QString's operator< compares UTF-16 code units.
    std::sort(normalized.begin(), normalized.end());
    // The separator keeps the lists {"ab", "c"} and {"a", "bc"} apart.
    return normalized.join(QChar(0x0000));
}

} // namespace

QString VpnSplitTunnelPolicy::fingerprint() const
{
    const QStringList parts{vpnSplitTunnelModeName(mode), fingerprintPart(executablePaths),
                            fingerprintPart(processNames), fingerprintPart(routes)};
    // A different separator between the parts shows which list an entry is in, so moving a name
    // from processNames to routes changes the fingerprint.
    return parts.join(QChar(0x0001));
}

std::optional<VpnConnectOptions> VpnConnectOptions::directFallback() const
{
    if (!directFallbackServerId || directFallbackServerId->isEmpty() || *directFallbackServerId == serverId
        || protocol != QLatin1String("VLESS_REALITY"))
        return std::nullopt;
    // directFallbackServerId stays unset here, so calling directFallback() on the result gives
    // none.
    VpnConnectOptions fallback;
    fallback.serverId = *directFallbackServerId;
    fallback.serverName = serverName;
    fallback.protocol = protocol;
    fallback.dnsServers = dnsServers;
    fallback.splitTunnelPolicy = splitTunnelPolicy;
    fallback.isDirectFallback = true;
    return fallback;
}

// _what must stay declared after _code and _message, because toString() reads both while it is
// being initialised.
VpnClientException::VpnClientException(QString code, QString message, std::any cause)
    : _code(std::move(code)), _message(std::move(message)), _cause(std::move(cause)),
      _what(toString().toStdString())
{
}

QString VpnClientException::toString() const
{
    return QStringLiteral("VpnClientException(") + _code + QStringLiteral(", ") + _message + QLatin1Char(')');
}

} // namespace tovra
