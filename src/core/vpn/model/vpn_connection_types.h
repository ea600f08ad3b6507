#pragma once

#include <QString>
#include <QStringList>

#include <any>
#include <exception>
#include <optional>
#include <string>

namespace tovra {

enum class VpnConnectionStatus { disconnected, connecting, connected, disconnecting, error };

// "VpnConnectionStatus.connected"
QString vpnConnectionStatusText(VpnConnectionStatus status);
// "connected"
QString vpnConnectionStatusName(VpnConnectionStatus status);

enum class VpnSplitTunnelMode { disabled, includeOnly, excludeSelected };

// "VpnSplitTunnelMode.includeOnly"
QString vpnSplitTunnelModeText(VpnSplitTunnelMode mode);
// "includeOnly"
QString vpnSplitTunnelModeName(VpnSplitTunnelMode mode);

// The split-tunnelling choice in the terms the Windows runtime matches on.
struct VpnSplitTunnelPolicy {
    VpnSplitTunnelMode mode = VpnSplitTunnelMode::disabled;
    QStringList routes;
    QStringList executablePaths;
    QStringList processNames;
    QStringList directExecutablePaths;
    QStringList directProcessNames;
    int ruleCount = 0;

    static const VpnSplitTunnelPolicy &disabled();

    bool requiresProcessAwareWindowsRuntime() const;
    // Identifies the policy for change detection: case, blanks and order of the
    // entries do not count, and neither do the direct lists.
    QString fingerprint() const;

    bool operator==(const VpnSplitTunnelPolicy &) const = default;
};

// One connect target.
struct VpnConnectOptions {
    QString serverId;
    QString serverName;
    QString protocol;
    QStringList dnsServers;
    VpnSplitTunnelPolicy splitTunnelPolicy;
    std::optional<QString> directFallbackServerId;
    bool isDirectFallback = false;

    // The direct node behind a VLESS cascade target; never chains.
    std::optional<VpnConnectOptions> directFallback() const;

    bool operator==(const VpnConnectOptions &) const = default;
};

// The one failure of the VPN layer. `cause` is kept for callers that inspect it;
// it may hold credentials or paths and is never part of the text form or a log line.
class VpnClientException : public std::exception {
public:
    VpnClientException(QString code, QString message, std::any cause = {});

    const QString &code() const { return _code; }
    const QString &message() const { return _message; }
    const std::any &cause() const { return _cause; }

    // "VpnClientException(<code>, <message>)"
    QString toString() const;
    const char *what() const noexcept override { return _what.c_str(); }

private:
    QString _code;
    QString _message;
    std::any _cause;
    std::string _what;
};

} // namespace tovra
