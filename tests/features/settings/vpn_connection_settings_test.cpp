/*
 * Checks two lookups used to build a connection: the controller's name for a protocol, and the DNS
 * servers for a mode.
 */
#include "features/settings/data/vpn_connection_settings.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(VpnConnectionSettings, EveryProtocolHasTheControllersName)
{
    // The names are compared as exact strings. Note that hysteria maps to "HYSTERIA2", so the name
    // cannot be derived from the enumerator.
    const std::pair<LocalProtocol, const char *> cases[] = {
        {LocalProtocol::wireGuard, "WIREGUARD"},
        {LocalProtocol::amneziaWg, "AMNEZIAWG"},
        {LocalProtocol::vlessReality, "VLESS_REALITY"},
        {LocalProtocol::hysteria, "HYSTERIA2"},
    };
    for (const auto &[protocol, name] : cases)
        EXPECT_EQ(vpnProtocolName(protocol), QString::fromLatin1(name)) << name;
}

TEST(VpnConnectionSettings, DnsModesGiveTheirServersInOrderAndAutomaticNone)
{
    // List comparison is sensitive to order, so swapping a primary and a secondary server fails.
    // Automatic gives an empty list, meaning no server is imposed.
    const std::pair<LocalDnsMode, QStringList> cases[] = {
        {LocalDnsMode::automatic, {}},
        {LocalDnsMode::cloudflare, {"1.1.1.1", "1.0.0.1"}},
        {LocalDnsMode::google, {"8.8.8.8", "8.8.4.4"}},
        {LocalDnsMode::yandex, {"77.88.8.8", "77.88.8.1"}},
        {LocalDnsMode::adguard, {"94.140.14.14", "94.140.15.15"}},
        {LocalDnsMode::quad9, {"9.9.9.9", "149.112.112.112"}},
    };
    for (const auto &[mode, servers] : cases)
        EXPECT_EQ(vpnDnsServers(mode), servers) << storageText(mode).toStdString();
}

} // namespace
} // namespace tovra
