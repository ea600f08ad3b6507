/*
 * Maps the stored protocol and DNS choices to the values handed over for a connection, with no
 * state of its own. Automatic DNS gives an empty list, while a named provider gives two IPv4
 * addresses in a fixed order.
 */
#include "features/settings/data/vpn_connection_settings.h"

namespace tovra {

QString vpnProtocolName(LocalProtocol protocol)
{
    switch (protocol) {
    case LocalProtocol::wireGuard:
        return QStringLiteral("WIREGUARD");
    case LocalProtocol::amneziaWg:
        return QStringLiteral("AMNEZIAWG");
    case LocalProtocol::vlessReality:
        return QStringLiteral("VLESS_REALITY");
    case LocalProtocol::hysteria:
        return QStringLiteral("HYSTERIA2");
    }
    // The same name as for vlessReality, so a value outside the cases still yields a protocol
    // name.
    return QStringLiteral("VLESS_REALITY");
}

QStringList vpnDnsServers(LocalDnsMode mode)
{
    switch (mode) {
    case LocalDnsMode::automatic:
        return {};
    case LocalDnsMode::cloudflare:
        return {QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")};
    case LocalDnsMode::google:
        return {QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")};
    case LocalDnsMode::yandex:
        return {QStringLiteral("77.88.8.8"), QStringLiteral("77.88.8.1")};
    case LocalDnsMode::adguard:
        return {QStringLiteral("94.140.14.14"), QStringLiteral("94.140.15.15")};
    case LocalDnsMode::quad9:
        return {QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112")};
    }
    // An unmatched mode is treated like automatic: no servers are named.
    return {};
}

} // namespace tovra
