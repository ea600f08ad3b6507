/*
 * Checks how split-tunnel settings become the policy the VPN runs with. The first three tests
 * build a configuration in memory with rule() and config() and hand it to the static
 * resolveConfig(), so no store or scheduler takes part. The last test calls resolve() on a
 * provider that holds a settings state, which needs a scheduler instance set first and cleared at
 * the end. Paths and process names are compared as whole lists, so order and spelling count as
 * much as content.
 */
#include "core/vpn/split_tunnel_policy_provider.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

// The display name is "App " plus the id, which is the text the unresolved-rule test expects
// inside the error message. A missing path stays std::nullopt and is not turned into an empty
// string.
AppSplitRule rule(const char *appId, std::optional<QString> path, SplitRuleSource source = SplitRuleSource::user,
                  std::optional<QString> platformAppId = std::nullopt)
{
    AppSplitRule r;
    r.appId = QString::fromLatin1(appId);
    r.displayName = QStringLiteral("App ") + r.appId;
    r.source = source;
    r.executablePath = std::move(path);
    r.platformAppId = std::move(platformAppId);
    return r;
}

// The lists after the mode are the user's include rules, the user's exclude rules and the
// recommended exclude rules, in that order. Fields not set here, such as installedApps, keep their
// defaults until a test fills them.
SplitTunnelingConfig config(SplitTunnelingMode mode, QList<AppSplitRule> include, QList<AppSplitRule> exclude = {},
                            QList<AppSplitRule> recommendedExclude = {})
{
    SplitTunnelingConfig c;
    c.activeMode = mode;
    c.includeApps.userRules = std::move(include);
    c.excludeApps.userRules = std::move(exclude);
    c.excludeApps.recommendedRules = std::move(recommendedExclude);
    return c;
}

const SplitTunnelingMode kInclude = SplitTunnelingMode::includeToVpn;
const SplitTunnelingMode kExclude = SplitTunnelingMode::excludeFromVpn;

TEST(SplitTunnelPolicyTest, RulesBecomePathsAndProcessNames)
{
    const AppSplitRule steam = rule("steam", QStringLiteral("C:\\Games\\Steam\\Steam.exe"), SplitRuleSource::recommended);
    const AppSplitRule transmission =
        rule("transmission::x", QStringLiteral("D:/Tools/Transmission/transmission-qt.exe"));
    const AppSplitRule browser = rule("browser", QStringLiteral("C:\\Apps\\Browser.exe"));
    const AppSplitRule browserAgain = rule("browser2", QStringLiteral("C:\\Apps\\Browser.exe"));
    // Differs from browser in letter case alone. Both spellings are expected in the policy, while
    // browserAgain, with another id but the very same path, adds nothing to the lists.
    const AppSplitRule browserUpper = rule("browser3", QStringLiteral("C:\\APPS\\BROWSER.EXE"));

    struct Case {
        const char *name;
        SplitTunnelingConfig config;
        VpnSplitTunnelMode mode;
        QStringList paths;
        QStringList names;
        QStringList directPaths;
        QStringList directNames;
        int ruleCount;
    };
    // Expected names are in code-unit order, so upper case comes before lower: "Steam.exe" from
    // the path stands before "steam.exe", and both stay because their spelling differs. The one
    // Steam rule thus gives one path and four names but counts as one rule. In the first row an
    // include rule under exclude mode has nothing to act on, so the mode becomes disabled.
    const Case cases[] = {
        {"nothing to apply", config(kExclude, {browser}), VpnSplitTunnelMode::disabled, {}, {}, {}, {}, 0},
        {"a download client with its helper processes, de-duplicated", config(kInclude, {transmission}),
         VpnSplitTunnelMode::includeOnly,
         {"D:/Tools/Transmission/transmission-qt.exe"},
         {"transmission-daemon.exe", "transmission-qt.exe", "transmission.exe"}, {}, {}, 1},
        {"include mode keeps accepted download clients direct", config(kInclude, {browser}, {}, {steam}),
         VpnSplitTunnelMode::includeOnly,
         {"C:\\Apps\\Browser.exe"}, {"Browser.exe"},
         {"C:\\Games\\Steam\\Steam.exe"}, {"Steam.exe", "steam.exe", "steamservice.exe", "steamwebhelper.exe"}, 2},
        {"exclude mode never adds the direct lists", config(kExclude, {}, {browser}, {steam}),
         VpnSplitTunnelMode::excludeSelected,
         {"C:\\Apps\\Browser.exe", "C:\\Games\\Steam\\Steam.exe"},
         {"Browser.exe", "Steam.exe", "steam.exe", "steamservice.exe", "steamwebhelper.exe"}, {}, {}, 2},
        {"only accepted direct rules", config(kInclude, {}, {}, {steam}), VpnSplitTunnelMode::includeOnly, {}, {},
         {"C:\\Games\\Steam\\Steam.exe"}, {"Steam.exe", "steam.exe", "steamservice.exe", "steamwebhelper.exe"}, 1},
        {"one executable of two rules is listed once, other spellings apart",
         config(kInclude, {browserUpper, browser, browserAgain}), VpnSplitTunnelMode::includeOnly,
         {"C:\\APPS\\BROWSER.EXE", "C:\\Apps\\Browser.exe"}, {"BROWSER.EXE", "Browser.exe"}, {}, {}, 3},
        {"a padded path keeps its case",
         config(kInclude, {rule("tool", QStringLiteral(" C:\\Apps\\Tool.EXE "))}), VpnSplitTunnelMode::includeOnly,
         {"C:\\Apps\\Tool.EXE"}, {"Tool.EXE"}, {}, {}, 1},
        {"the platform id when the path is no executable",
         config(kInclude, {rule("notes", QStringLiteral("C:\\Notes\\readme.txt"), SplitRuleSource::user,
                                QStringLiteral("C:\\Notes\\notes.exe"))}),
         VpnSplitTunnelMode::includeOnly, {"C:\\Notes\\notes.exe"}, {"notes.exe"}, {}, {}, 1},
    };
    for (const Case &c : cases) {
        const VpnSplitTunnelPolicy policy = SplitTunnelPolicyProvider::resolveConfig(c.config);
        EXPECT_EQ(policy.mode, c.mode) << c.name;
        EXPECT_EQ(policy.executablePaths, c.paths) << c.name;
        EXPECT_EQ(policy.processNames, c.names) << c.name;
        EXPECT_EQ(policy.directExecutablePaths, c.directPaths) << c.name;
        EXPECT_EQ(policy.directProcessNames, c.directNames) << c.name;
        // Counts the rules applied, direct ones included, before duplicates are merged: three
        // browser rules give two paths and a count of 3.
        EXPECT_EQ(policy.ruleCount, c.ruleCount) << c.name;
        EXPECT_TRUE(policy.routes.isEmpty()) << c.name;
    }
}

// Neither the rule's path, a folder, nor its platform id, a package name, ends in .exe, so the
// executable has to come from the installed application with the same appId.
TEST(SplitTunnelPolicyTest, TheInstalledApplicationStandsInForARuleWithoutExecutable)
{
    SplitTunnelingConfig c = config(kInclude, {rule("player", QStringLiteral("C:\\Player"), SplitRuleSource::user,
                                                    QStringLiteral("Vendor.Player_8wekyb3d8bbwe"))});
    InstalledAppEntry other;
    other.appId = QStringLiteral("other");
    other.executablePath = QStringLiteral("C:\\Other\\other.exe");
    InstalledAppEntry player;
    player.appId = QStringLiteral("player");
    player.executablePath = QStringLiteral("C:\\Program Files\\Player\\player.exe");
    // A second entry with the same id. The policy holds only the first one's path, so the earlier
    // entry wins and the two are not merged.
    InstalledAppEntry playerAgain = player;
    playerAgain.executablePath = QStringLiteral("C:\\Second\\player.exe");
    c.installedApps = {other, player, playerAgain};

    const VpnSplitTunnelPolicy policy = SplitTunnelPolicyProvider::resolveConfig(c);
    EXPECT_EQ(policy.executablePaths, QStringList{QStringLiteral("C:\\Program Files\\Player\\player.exe")});
    EXPECT_EQ(policy.processNames, QStringList{QStringLiteral("player.exe")});
}

TEST(SplitTunnelPolicyTest, ARuleWithoutAnyExecutableFailsTheWholePolicy)
{
    struct Case {
        const char *name;
        AppSplitRule broken;
        const char *message;
    };
    const Case cases[] = {
        {"no executable anywhere", rule("ghost", QStringLiteral("C:\\Ghost\\ghost.lnk")),
         "The Windows executable for App ghost could not be resolved"},
        {"no path at all", rule("ghost", std::nullopt), "The Windows executable for App ghost could not be resolved"},
    };
    for (const Case &c : cases) {
        // The good rule comes first, so a policy with ok.exe alone could have been built; an
        // exception is expected instead of a policy that silently lacks one chosen app.
        const SplitTunnelingConfig broken =
            config(kExclude, {}, {rule("ok", QStringLiteral("C:\\Ok\\ok.exe")), c.broken});
        try {
            SplitTunnelPolicyProvider::resolveConfig(broken);
            ADD_FAILURE() << c.name;
        } catch (const VpnClientException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("VPN_SPLIT_TUNNEL_RULE_UNRESOLVED")) << c.name;
            EXPECT_EQ(error.message(), QString::fromLatin1(c.message)) << c.name;
        }
    }
}

TEST(SplitTunnelPolicyTest, ResolveReadsTheLoadedStoreEveryTime)
{
    FakePlatform platform;
    ManualScheduler scheduler;
    // The instance is a pointer to a local object, so the last statement has to clear it before
    // scheduler goes out of scope.
    Scheduler::setInstance(&scheduler);
    SplitTunnelingState state(platform.settings, [](QString) -> QCoro::Task<bool> { co_return true; });
    SplitTunnelPolicyProvider provider(&state);

    EXPECT_EQ(runSync(provider.resolve()), VpnSplitTunnelPolicy::disabled());
    EXPECT_TRUE(state.loaded());

    InstalledAppEntry app;
    app.appId = QStringLiteral("browser");
    app.displayName = QStringLiteral("Browser");
    app.platform = QStringLiteral("windows");
    app.executablePath = QStringLiteral("C:\\Apps\\Browser.exe");
    (void)runSync(state.addUserAppRule(app, kExclude));
    (void)runSync(state.setActiveMode(kExclude));

    // The provider is the one built before the rule was added and is told nothing about the
    // change, so a result kept from the first resolve() would still be disabled here.
    const VpnSplitTunnelPolicy policy = runSync(provider.resolve());
    EXPECT_EQ(policy.mode, VpnSplitTunnelMode::excludeSelected);
    EXPECT_EQ(policy.processNames, QStringList{QStringLiteral("Browser.exe")});
    Scheduler::setInstance(nullptr);
}

} // namespace
} // namespace tovra
