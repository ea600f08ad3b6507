/*
 * Supplies the input shared by the tunnel configuration tests: two server templates, a client key
 * to fill them with, a split-tunnel policy and a golden-file comparison. The templates carry a key
 * placeholder, so they must be filled before they are parsed or validated. Golden texts are
 * derived from these values, so an edit here can change many expected files.
 */
#pragma once

#include "core/vpn/model/vpn_connection_types.h"
#include "tests/support/golden_text.h"

#include <QString>


namespace tovra::test {

// The backend's WireGuard template: the private key is still the placeholder.
inline QString wireGuardTemplate()
{
    // Uses CRLF line ends on purpose, since the written texts must contain no carriage return, and
    // has no DNS line, so tests can see one being added.
    return QStringLiteral("[Interface]\r\n"
                          "PrivateKey = <CLIENT_PRIVATE_KEY>\r\n"
                          "Address = 10.66.0.7/32, fd00:66::7/128\r\n"
                          "MTU = 1380\r\n"
                          "\r\n"
                          "[Peer]\r\n"
                          "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\r\n"
                          "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
                          "Endpoint = wg-de-1.example.net:51820\r\n"
                          "PersistentKeepalive = 21\r\n");
}

inline QString amneziaWgTemplate()
{
    // The private key must stay on the second line, because a test helper replaces it by index. S1
    // to S4 are all at least 12, the minimum that header protection demands, with S4 exactly on
    // it.
    return QStringLiteral("[Interface]\n"
                          "PrivateKey = <CLIENT_PRIVATE_KEY>\n"
                          "Address = 10.77.0.9/32\n"
                          "DNS = 10.77.0.1\n"
                          "Jc = 4\n"
                          "Jmin = 40\n"
                          "Jmax = 70\n"
                          "S1 = 15\n"
                          "S2 = 68\n"
                          "S3 = 20\n"
                          "S4 = 12\n"
                          "H1 = 1020325451\n"
                          "H2 = 3288052141-3288052200\n"
                          "H3 = 1766607858\n"
                          "H4 = 2528465083\n"
                          "HeaderProtectionKey = MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n"
                          "RekeyTimeout = (off)\n"
                          "\n"
                          "[Peer]\n"
                          "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                          "AllowedIPs = 0.0.0.0/0\n"
                          "Endpoint = [2001:db8::9]:443\n");
}

// A valid client key (X25519, Base64) for filling templates.
inline QString clientPrivateKey() { return QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs="); }

inline VpnSplitTunnelPolicy policy(VpnSplitTunnelMode mode)
{
    VpnSplitTunnelPolicy p;
    p.mode = mode;
    if (mode == VpnSplitTunnelMode::disabled)
        return p;
    // Holds a padded name and two spellings of one name, to exercise trimming and merging without
    // regard to case.
    p.processNames = {QStringLiteral("Steam.exe"), QStringLiteral(" telegram.exe "), QStringLiteral("STEAM.EXE")};
    p.executablePaths = {QStringLiteral("C:\\Games\\Steam (x86)\\steam.exe"),
                         QStringLiteral("c:\\games\\steam (x86)\\STEAM.exe")};
    p.directProcessNames = {QStringLiteral("Zoom.exe")};
    // The plus sign is special in regular expressions, so this path also tests escaping.
    p.directExecutablePaths = {QStringLiteral("C:\\Program Files\\Bank+\\client.exe")};
    p.ruleCount = 3;
    return p;
}

// Golden texts under tests/core/vpn/config/golden/.
inline void expectGolden(const QString &name, const QString &actual)
{
    expectGoldenText(QStringLiteral("tests/core/vpn/config/golden"), name, actual);
}

} // namespace tovra::test
