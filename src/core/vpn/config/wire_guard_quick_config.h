#pragma once

#include <QString>
#include <QStringList>

namespace tovra {

// The values the runtime needs of a WireGuard quick-configuration text, and the
// filling of the backend's template with the locally generated private key.
struct WireGuardQuickConfig {
    QStringList addresses;
    QStringList dnsServers;
    QString privateKey;
    QString publicKey;
    QString endpointHost;
    int endpointPort = 0;
    QStringList allowedIps;
    int persistentKeepalive = 25;
    int mtu = 1408;

    // Fills the private key, the DNS servers and the exclusions into the backend's
    // text and returns it (LF line ends, one final LF). Hook lines (PreUp, PostUp,
    // PreDown, PostDown) are removed: the text is read by a service that runs them
    // as SYSTEM; so are ";" comment lines, which WireGuard's own reader refuses.
    // DNS entries must be IP addresses. Throws VpnClientException.
    static QString materialize(const QStringList &dnsServers, const QStringList &excludedApplications,
                               const QString &privateKey, const QString &configText);

    // Throws VpnClientException("VPN_WIREGUARD_CONFIG_INVALID", ...).
    static WireGuardQuickConfig parse(const QString &configText);

    bool operator==(const WireGuardQuickConfig &) const = default;
};

// An IP address as written in these texts: IPv4 only as four decimal numbers
// without leading zeros (no shortened or octal forms, which readers disagree on),
// IPv6 only of address characters (no scope, no brackets).
bool isLiteralIpAddress(const QString &text);

// Checks of the AmneziaWG obfuscation parameters.
class AmneziaWgQuickConfig {
public:
    // WireGuardQuickConfig::materialize, then validate on the result.
    static QString materialize(const QStringList &dnsServers, const QStringList &excludedApplications,
                               const QString &privateKey, const QString &configText);
    // Fails on the first parameter that breaks the rules, then reads the text with
    // WireGuardQuickConfig::parse. Throws VpnClientException.
    static void validate(const QString &configText);
};

} // namespace tovra
