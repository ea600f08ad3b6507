/*
 * Pins the rules that the VPN value types work out from their own fields: when connect options
 * yield a direct fallback, when a split tunnel policy needs a process-aware runtime, which edits
 * change its fingerprint, and how exceptions and enums read as text. Several tests are tables
 * whose rows pass through one shared expectation and print their name on failure. The fallback
 * tests start from a builder that returns a qualifying target, so a row shows the effect of the
 * fields it overrides.
 */
#include "core/vpn/model/vpn_connection_types.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovra {
namespace {

// Qualifies for a fallback on all counts: the fallback id is set, is not empty, differs from
// serverId, and the protocol is VLESS_REALITY. It returns a new value on each call, so a test may
// change its copy freely and call again for the untouched original.
VpnConnectOptions cascadeTarget()
{
    VpnConnectOptions target;
    target.serverId = QStringLiteral("node_cascade_de_1");
    target.serverName = QStringLiteral("Германия");
    target.protocol = QStringLiteral("VLESS_REALITY");
    target.dnsServers = {QStringLiteral("1.1.1.1"), QStringLiteral("8.8.8.8")};
    target.splitTunnelPolicy.mode = VpnSplitTunnelMode::excludeSelected;
    target.splitTunnelPolicy.processNames = {QStringLiteral("steam.exe")};
    target.splitTunnelPolicy.ruleCount = 1;
    target.directFallbackServerId = QStringLiteral("node_de_1");
    return target;
}

TEST(VpnConnectOptionsTest, DirectFallbackKeepsTheTargetAndNeverChains)
{
    const std::optional<VpnConnectOptions> fallback = cascadeTarget().directFallback();
    // A fatal check, because the lines below dereference the optional and an empty one would be
    // undefined behaviour.
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->serverId, QStringLiteral("node_de_1"));
    EXPECT_EQ(fallback->serverName, QStringLiteral("Германия"));
    EXPECT_EQ(fallback->protocol, QStringLiteral("VLESS_REALITY"));
    EXPECT_EQ(fallback->dnsServers, cascadeTarget().dnsServers);
    EXPECT_EQ(fallback->splitTunnelPolicy, cascadeTarget().splitTunnelPolicy);
    EXPECT_TRUE(fallback->isDirectFallback);
    // The copy drops its own fallback id, which ends the chain after one step: node_cascade_de_1
    // leads to node_de_1, and node_de_1 leads nowhere.
    EXPECT_FALSE(fallback->directFallbackServerId);
    EXPECT_FALSE(fallback->directFallback());
}

TEST(VpnConnectOptionsTest, TargetsThatDoNotQualifyHaveNoFallback)
{
    struct Case {
        const char *name;
        std::optional<QString> fallbackId;
        QString protocol;
    };
    // Each row breaks one condition and leaves the others met. The first two differ: an optional
    // holding an empty QString still has a value, so testing for presence alone would let it
    // through. The protocol is matched exactly, which is why vless_reality gets no fallback.
    const Case cases[] = {
        {"no fallback id", std::nullopt, QStringLiteral("VLESS_REALITY")},
        {"empty fallback id", QString(), QStringLiteral("VLESS_REALITY")},
        {"fallback is the server itself", QStringLiteral("node_cascade_de_1"), QStringLiteral("VLESS_REALITY")},
        {"Hysteria2", QStringLiteral("node_de_1"), QStringLiteral("HYSTERIA2")},
        {"protocol in lower case", QStringLiteral("node_de_1"), QStringLiteral("vless_reality")},
        {"automatic protocol", QStringLiteral("node_de_1"), QStringLiteral("AUTO")},
    };
    for (const Case &c : cases) {
        VpnConnectOptions target = cascadeTarget();
        target.directFallbackServerId = c.fallbackId;
        target.protocol = c.protocol;
        EXPECT_FALSE(target.directFallback()) << c.name;
    }
}

TEST(VpnSplitTunnelPolicyTest, ProcessAwareRuntimeIsNeededOnlyForPerApplicationRules)
{
    struct Case {
        const char *name;
        VpnSplitTunnelPolicy policy;
        bool required;
    };
    // Both ordinary lists stay empty here, so the expected true can come only from the direct
    // lists.
    VpnSplitTunnelPolicy directOnly;
    directOnly.mode = VpnSplitTunnelMode::includeOnly;
    directOnly.directExecutablePaths = {QStringLiteral("C:\\Games\\Steam\\steam.exe")};
    directOnly.directProcessNames = {QStringLiteral("steam.exe")};
    // Address ranges need no knowledge of the process behind the traffic, so routes alone do not
    // ask for the runtime.
    VpnSplitTunnelPolicy emptyExclude;
    emptyExclude.mode = VpnSplitTunnelMode::excludeSelected;
    emptyExclude.routes = {QStringLiteral("10.0.0.0/8")};
    // The mode keeps its default. With namesOnly below, which has the same list but
    // excludeSelected, it shows that the mode decides before the lists count.
    VpnSplitTunnelPolicy disabledWithLists;
    disabledWithLists.processNames = {QStringLiteral("chrome.exe")};
    VpnSplitTunnelPolicy namesOnly;
    namesOnly.mode = VpnSplitTunnelMode::excludeSelected;
    namesOnly.processNames = {QStringLiteral("chrome.exe")};

    const Case cases[] = {
        {"the disabled constant", VpnSplitTunnelPolicy::disabled(), false},
        {"only accepted direct rules", directOnly, true},
        {"exclude mode with nothing but routes", emptyExclude, false},
        {"disabled mode ignores its lists", disabledWithLists, false},
        {"process names", namesOnly, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.policy.requiresProcessAwareWindowsRuntime(), c.required) << c.name;
}

TEST(VpnSplitTunnelPolicyTest, FingerprintIgnoresCaseBlanksOrderAndDirectLists)
{
    VpnSplitTunnelPolicy a;
    a.mode = VpnSplitTunnelMode::includeOnly;
    // Entries are trimmed, lower-cased and sorted, so these two paths end up as c:\apps\a.exe,
    // then c:\apps\b.exe, the same as in b. The blank process name below trims to nothing and is
    // dropped.
    a.executablePaths = {QStringLiteral("C:\\Apps\\B.exe"), QStringLiteral(" c:\\apps\\a.exe ")};
    a.processNames = {QStringLiteral("b.exe"), QStringLiteral("A.EXE"), QStringLiteral("  ")};
    a.ruleCount = 2;

    VpnSplitTunnelPolicy b;
    b.mode = VpnSplitTunnelMode::includeOnly;
    b.executablePaths = {QStringLiteral("c:\\apps\\a.exe"), QStringLiteral("c:\\apps\\b.exe")};
    b.processNames = {QStringLiteral("a.exe"), QStringLiteral("B.exe")};
    b.directExecutablePaths = {QStringLiteral("C:\\Games\\steam.exe")};
    b.directProcessNames = {QStringLiteral("steam.exe")};
    b.ruleCount = 7;

    EXPECT_EQ(a.fingerprint(), b.fingerprint());
    // The layout is mode, paths, names and an empty tail, as no routes are set. \x01 divides the
    // parts and a zero character divides entries within a part. The literals are split after \x01
    // because a hex escape takes in all hex digits that follow: the c of c:\apps or the a of a.exe
    // would otherwise become part of the escape.
    EXPECT_EQ(a.fingerprint(), QStringLiteral("includeOnly\x01"
                                              "c:\\apps\\a.exe")
                                   + QChar(0) + QStringLiteral("c:\\apps\\b.exe\x01" "a.exe") + QChar(0)
                                   + QStringLiteral("b.exe\x01"));

    VpnSplitTunnelPolicy otherMode = a;
    otherMode.mode = VpnSplitTunnelMode::excludeSelected;
    EXPECT_NE(otherMode.fingerprint(), a.fingerprint());

    // A name moved from the path list to the name list is a different policy.
    VpnSplitTunnelPolicy moved;
    // The separators of empty parts are kept, which tells these two apart: after the mode, one
    // reads \x01\x01x.exe\x01 and the other \x01x.exe\x01\x01.
    moved.mode = VpnSplitTunnelMode::includeOnly;
    moved.processNames = {QStringLiteral("x.exe")};
    VpnSplitTunnelPolicy movedBack;
    movedBack.mode = VpnSplitTunnelMode::includeOnly;
    movedBack.executablePaths = {QStringLiteral("x.exe")};
    EXPECT_NE(moved.fingerprint(), movedBack.fingerprint());

    EXPECT_EQ(VpnSplitTunnelPolicy::disabled().fingerprint(), QStringLiteral("disabled\x01\x01\x01"));
}

TEST(VpnSplitTunnelPolicyTest, FingerprintTellsChangesThatMatterFromThoseThatDoNot)
{
    VpnSplitTunnelPolicy base;
    base.mode = VpnSplitTunnelMode::excludeSelected;
    base.executablePaths = {QStringLiteral("C:\\A\\a.exe")};
    base.processNames = {QStringLiteral("a.exe"), QStringLiteral("b.exe")};
    base.ruleCount = 2;

    struct Case {
        const char *name;
        // Changes a copy of base in place. The fixed parameter type here is what the auto
        // parameters of the lambdas below resolve to.
        std::function<void(VpnSplitTunnelPolicy &)> edit;
        bool same;
    };
    // The rows marked true leave the normalised mode, paths, names and routes as they were. Paths
    // count in full: C:\A\a.exe and C:\B\a.exe share a file name but give different fingerprints.
    const Case cases[] = {
        {"names reordered", [](auto &p) { p.processNames = {QStringLiteral("b.exe"), QStringLiteral("a.exe")}; }, true},
        {"blank and empty entries", [](auto &p) { p.processNames += {QStringLiteral(" "), QString()}; }, true},
        {"rule count", [](auto &p) { p.ruleCount = 9; }, true},
        {"direct lists", [](auto &p) { p.directProcessNames = {QStringLiteral("c.exe")}; }, true},
        {"another name", [](auto &p) { p.processNames.append(QStringLiteral("c.exe")); }, false},
        {"a name dropped", [](auto &p) { p.processNames.removeLast(); }, false},
        {"another path", [](auto &p) { p.executablePaths = {QStringLiteral("C:\\B\\a.exe")}; }, false},
        {"a route", [](auto &p) { p.routes = {QStringLiteral("10.0.0.0/8")}; }, false},
        {"the mode", [](auto &p) { p.mode = VpnSplitTunnelMode::includeOnly; }, false},
        // An entry may not spill into its neighbour's part.
        {"a name joined into the paths", [](auto &p) { p.executablePaths.append(QStringLiteral("a.exe")); p.processNames = {QStringLiteral("b.exe")}; }, false},
    };
    for (const Case &c : cases) {
        // A new copy for each row keeps the edits from adding up.
        VpnSplitTunnelPolicy edited = base;
        c.edit(edited);
        EXPECT_EQ(edited.fingerprint() == base.fingerprint(), c.same) << c.name;
    }
}

TEST(VpnClientExceptionTest, TextFormNamesCodeAndMessageButNeverTheCause)
{
    // The third argument is the cause. It stays readable through cause() but is left out of both
    // text forms, so code that logs or shows the text does not reveal a key held there.
    const VpnClientException error(QStringLiteral("VPN_SERVER_UNAVAILABLE"), QStringLiteral("No server"),
                                   QStringLiteral("PrivateKey = secret"));
    EXPECT_EQ(error.toString(), QStringLiteral("VpnClientException(VPN_SERVER_UNAVAILABLE, No server)"));
    EXPECT_STREQ(error.what(), "VpnClientException(VPN_SERVER_UNAVAILABLE, No server)");
    EXPECT_TRUE(error.cause().has_value());
}

TEST(VpnConnectionTypesTest, TextForms)
{
    // The text form is the enum type name, a dot and the value name.
    EXPECT_EQ(vpnConnectionStatusText(VpnConnectionStatus::disconnecting),
              QStringLiteral("VpnConnectionStatus.disconnecting"));
    EXPECT_EQ(vpnSplitTunnelModeText(VpnSplitTunnelMode::excludeSelected),
              QStringLiteral("VpnSplitTunnelMode.excludeSelected"));
}

} // namespace
} // namespace tovra
