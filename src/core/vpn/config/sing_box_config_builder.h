#pragma once

#include "core/vpn/model/vpn_connection_types.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

namespace tovra {

// The sing-box configuration of the main tunnel: one TUN inbound, the proxy (a
// VLESS + REALITY or Hysteria2 outbound, or a WireGuard endpoint), a direct
// outbound, two DNS servers and the rules that steer domains and processes.
// Stateless; the engine applies the first rule that matches, so rule order matters.
class SingBoxConfigBuilder {
public:
    // From a server profile URI. Throws VpnClientException for a bad URI and
    // ArgumentError for a TUN name outside the naming rule.
    nlohmann::ordered_json build(const QString &controlPath, const QString &controlName, const QStringList &dnsServers,
                                 const QString &logPath, const QString &profileUri, const VpnSplitTunnelPolicy &policy,
                                 const QString &tunInterfaceName = QStringLiteral("Tovra-TUN")) const;
    QString buildJson(const QString &controlPath, const QString &controlName, const QStringList &dnsServers,
                      const QString &logPath, const QString &profileUri, const VpnSplitTunnelPolicy &policy,
                      const QString &tunInterfaceName = QStringLiteral("Tovra-TUN")) const;

    // From a WireGuard quick-configuration text, on "Tovra-TUN". An empty DNS list
    // takes the text's own DNS servers.
    nlohmann::ordered_json buildWireGuard(const QString &configText, const QString &controlPath,
                                          const QString &controlName, const QStringList &dnsServers,
                                          const QString &logPath, const VpnSplitTunnelPolicy &policy) const;
    QString buildWireGuardJson(const QString &configText, const QString &controlPath, const QString &controlName,
                               const QStringList &dnsServers, const QString &logPath,
                               const VpnSplitTunnelPolicy &policy) const;

    static const QStringList &directDomainSuffixes();
    static const QStringList &videoDomainSuffixes();
    static const QStringList &browserProcessNames();
};

} // namespace tovra
