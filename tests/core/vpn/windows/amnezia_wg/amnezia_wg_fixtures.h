/*
 * Builds the sample inputs and the golden check shared by the AmneziaWG tests. The configuration
 * text and the split policy are made afresh on each call, so a test may change its copy freely.
 * Both hold awkward spellings on purpose: stray blanks, repeats and names that differ in case.
 */
#pragma once

#include "core/vpn/model/vpn_connection_types.h"
#include "tests/support/golden_text.h"

#include <QString>

namespace tovra::test {

// A materialised AmneziaWG text as the service host receives it.
inline QString amneziaWgConfig(const QString &endpoint = QStringLiteral("awg.example.net:51820"),
                               const QString &dns = QStringLiteral("10.77.0.1, 10.77.0.1 , 2606:4700:4700::1111"))
{
    // secretConfig() replaces this key by its exact text and inserts a line before "AllowedIPs =
    // ", so a new spelling of either here would leave its replacement without effect.
    QString text = QStringLiteral("[Interface]\n"
                                  "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                  "Address = 10.77.0.9/32\n");
    // A null string drops the DNS line altogether, while an empty one that is not null still
    // writes "DNS = " with no value.
    if (!dns.isNull()) {
        text += QStringLiteral("DNS = ") + dns + QLatin1Char('\n');
    }
    text += QStringLiteral("Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 68\n"
                           "H1 = 1020325451\nH2 = 3288052141-3288052200\nH3 = 1766607858\nH4 = 2528465083\n"
                           "\n[Peer]\n"
                           "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                           "AllowedIPs = 0.0.0.0/0\n"
                           "Endpoint = ")
        + endpoint + QLatin1Char('\n');
    return text;
}

inline VpnSplitTunnelPolicy splitPolicy(VpnSplitTunnelMode mode)
{
    VpnSplitTunnelPolicy p;
    p.mode = mode;
    if (mode == VpnSplitTunnelMode::disabled) {
        return p;
    }
    // Compared without case or outer blanks, these three names are two, and the two paths below
    // are one.
    p.processNames = {QStringLiteral("Discord.exe"), QStringLiteral(" telegram.exe "), QStringLiteral("DISCORD.EXE")};
    p.executablePaths = {QStringLiteral("C:\\Games\\Steam (x86)\\steam.exe"),
                         QStringLiteral("c:\\games\\steam (x86)\\STEAM.exe")};
    p.directProcessNames = {QStringLiteral("Zoom.exe")};
    p.directExecutablePaths = {QStringLiteral("C:\\Program Files\\Bank+\\client.exe")};
    p.ruleCount = 3;
    return p;
}

// Golden texts under tests/core/vpn/windows/amnezia_wg/golden/.
inline void expectAwgGolden(const QString &name, const QString &actual)
{
    expectGoldenText(QStringLiteral("tests/core/vpn/windows/amnezia_wg/golden"), name, actual);
}

} // namespace tovra::test
