/*
 * Builds sing-box configurations for VLESS, Hysteria2 and WireGuard and checks the resulting JSON.
 * The first two tests share variants(), which pairs each protocol with each split-tunnel mode; one
 * compares the text with golden files, the other hands it to the engine's own check. The remaining
 * tests call the builder directly and look at single parts: DNS server choice, rule order, MTU,
 * and the errors for bad input. Fixed paths, names and policies keep the output repeatable, so
 * changing one that reaches the JSON means changing the golden texts too.
 */
#include "core/vpn/config/sing_box_config_builder.h"

#include "core/vpn/config/windows_tun_adapter_identity.h"
#include "core/vpn/config/wire_guard_quick_config.h"
#include "core/vpn/config/xray_profile_uri.h"
#include "core/vpn/windows/sing_box_engine.h"

#include "engine/async/run_sync.h"
#include "platform/qt_process_runner.h"
#include "tests/core/vpn/config/tunnel_fixtures.h"
#include "tests/core/vpn/windows/standin_engine.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

const QString kControlPath = QStringLiteral("C:\\Program Files\\Tovra\\Tovra.exe");
const QString kControlName = QStringLiteral("Tovra.exe");
const QString kLogPath = QStringLiteral("C:\\Users\\u\\AppData\\Local\\Tovra\\runtime\\sing-box-1765812345000000.log");
// Only the profile-URI builds take a tunnel name. The WireGuard builds have no such argument and
// end up with a fixed interface name.
const QString kTun = QStringLiteral("Tovra-TUN-00112233445566778899aabb");

QString vlessUri()
{
    return XrayProfileUriBuilder::build(QStringLiteral("VLESS_REALITY"),
                                        Json{{"address", "203.0.113.10"},
                                             {"port", 443},
                                             {"userUuid", "1b671a64-40d5-491e-99b0-da01ff1f3341"},
                                             {"serverName", "www.microsoft.com"},
                                             {"clientFingerprint", "Chrome"},
                                             {"realityPublicKey", "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"},
                                             {"shortId", "6ba85179e30d4fc2"}},
                                        QStringLiteral("Tovra · Nederland"));
}

QString hysteria2Uri()
{
    // Host and port travel in one string here, unlike the separate fields of the VLESS profile,
    // and the auth value itself contains a colon.
    return XrayProfileUriBuilder::build(QStringLiteral("HYSTERIA2"),
                                        Json{{"server", "198.51.100.7:8443"},
                                             {"auth", "user:secret"},
                                             {"tls", {{"sni", "hy.example.com"}, {"insecure", false}}}},
                                        QStringLiteral("Tovra · Suomi"));
}

QString wireGuardText()
{
    // With an empty DNS list and a template that has no DNS line, the text brings no servers of
    // its own, so the list given to the builder decides.
    return WireGuardQuickConfig::materialize({}, {}, test::clientPrivateKey(), test::wireGuardTemplate());
}

// The golden name also serves as trace label and temporary file name, so it must be unique.
// Building is deferred so that a failure is reported under the right trace.
struct Variant {
    std::string golden;
    std::function<QString()> build;
};

// Three modes times three protocols give nine variants. The lambdas outlive this function and the
// loop's policy, so they capture by value; a reference capture would dangle.
std::vector<Variant> variants()
{
    const SingBoxConfigBuilder builder;
    // One private, one padded and one plain public address, so each variant goes through both the
    // filtering and the trimming of the list.
    const QStringList dns{QStringLiteral("192.168.1.1"), QStringLiteral(" 8.8.8.8 "), QStringLiteral("9.9.9.9")};
    std::vector<Variant> out;
    const struct {
        const char *name;
        VpnSplitTunnelMode mode;
    } modes[] = {{"disabled", VpnSplitTunnelMode::disabled},
                 {"exclude_selected", VpnSplitTunnelMode::excludeSelected},
                 {"include_only", VpnSplitTunnelMode::includeOnly}};
    for (const auto &m : modes) {
        const VpnSplitTunnelPolicy policy = test::policy(m.mode);
        out.push_back({std::string("vless_") + m.name + ".json", [=] {
                           return builder.buildJson(kControlPath, kControlName, dns, kLogPath, vlessUri(), policy, kTun);
                       }});
        out.push_back({std::string("hysteria2_") + m.name + ".json", [=] {
                           return builder.buildJson(kControlPath, kControlName, dns, kLogPath, hysteria2Uri(), policy, kTun);
                       }});
        out.push_back({std::string("wireguard_") + m.name + ".json", [=] {
                           return builder.buildWireGuardJson(wireGuardText(), kControlPath, kControlName, dns, kLogPath, policy);
                       }});
    }
    return out;
}

TEST(SingBoxConfigBuilderTest, EveryProtocolAndSplitModeMatchesItsGoldenText)
{
    for (const Variant &v : variants()) {
        SCOPED_TRACE(v.golden);
        test::expectGolden(QString::fromStdString(v.golden), v.build());
    }
}

TEST(SingBoxConfigBuilderTest, EveryConfigurationPassesTheEnginesCheck)
{
    TempDir folder;
    QtProcessRunner runner;
    // The engine is declared after the runner it is given, so it is destroyed first and cannot
    // outlive it.
    SingBoxEngine engine(runner, test::standinSingBox());
    for (const Variant &v : variants()) {
        SCOPED_TRACE(v.golden);
        const QString path = folder.writeFile(QString::fromStdString(v.golden), v.build().toUtf8());
        const ProcessResult result = runSync(engine.check(path));
        EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    }
    // The check is a real one: a broken reference fails it.
    Json broken = Json::parse(variants().front().build().toStdString());
    // The text is still valid JSON and only the reference fails to resolve, which shows that the
    // check looks beyond syntax. The first variant, vless_disabled, is the base.
    broken["route"]["final"] = "nowhere";
    const QString path = folder.writeFile(QStringLiteral("broken.json"), QByteArray::fromStdString(broken.dump(2)));
    const ProcessResult result = runSync(engine.check(path));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.standardError.contains("unknown final outbound"));
}

// Returns a copy, so the result stays valid when the argument is a temporary. The configuration
// must have route.rules, because reading a missing key of a const Json is undefined.
Json routeRules(const Json &config) { return config["route"]["rules"]; }

// Index of the first rule that holds `member` equal to `value` (-1 when none).
int indexOf(const Json &rules, const char *member, const Json &value)
{
    // contains() has to come first, since rules differ in their members and a const lookup must
    // not miss. The whole value is compared, so an array matches only with the same elements,
    // order and letter case.
    for (size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].contains(member) && rules[i][member] == value)
            return int(i);
    }
    return -1;
}

TEST(SingBoxConfigBuilderTest, DnsListDropsPrivateAddressesAndFallsBackToCloudflare)
{
    const SingBoxConfigBuilder builder;
    const struct {
        QStringList given;
        const char *proxyDns;
    } cases[] = {
        {{QStringLiteral("192.168.1.1"), QStringLiteral(" 8.8.8.8 ")}, "8.8.8.8"},
        {{QStringLiteral("10.0.0.1"), QStringLiteral("172.16.0.1"), QStringLiteral("172.31.255.255"),
          QStringLiteral("127.0.0.1"), QStringLiteral("169.254.1.1"), QStringLiteral(" ")},
         "1.1.1.1"},
        {{QStringLiteral("172.32.0.1")}, "172.32.0.1"},
        {{QStringLiteral("192.168.1.256"), QStringLiteral("8.8.4.4")}, "192.168.1.256"},
        {{QStringLiteral("2606:4700:4700::1111")}, "2606:4700:4700::1111"},
        {{}, "1.1.1.1"},
    };
    for (const auto &c : cases) {
        const Json config = builder.build(kControlPath, kControlName, c.given, kLogPath, vlessUri(),
                                          VpnSplitTunnelPolicy::disabled());
        EXPECT_EQ(config["dns"]["servers"][1]["server"], c.proxyDns) << c.given.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(config["dns"]["servers"][0]["server"], "1.1.1.1");
    }

    // WireGuard without a given list takes the text's own DNS servers, filtered the same way.
    const QString text = WireGuardQuickConfig::materialize({QStringLiteral("10.1.1.1"), QStringLiteral("9.9.9.9")}, {},
                                                           test::clientPrivateKey(), test::wireGuardTemplate());
    const Json wg = builder.buildWireGuard(text, kControlPath, kControlName, {}, kLogPath, VpnSplitTunnelPolicy::disabled());
    EXPECT_EQ(wg["dns"]["servers"][1]["server"], "9.9.9.9");
    EXPECT_EQ(wg["inbounds"][0]["interface_name"], "Tovra-TUN");
}

TEST(SingBoxConfigBuilderTest, PolicyRulesFollowTheModeAndTheBrowsersComeFirst)
{
    const SingBoxConfigBuilder builder;
    const Json disabled = builder.build(kControlPath, kControlName, {}, kLogPath, hysteria2Uri(), test::policy(VpnSplitTunnelMode::disabled));
    // sniff, hijack-dns, direct suffixes, video reject, video proxy, then the application's own
    // path, name, path pattern and its two name spellings.
    EXPECT_EQ(routeRules(disabled).size(), 10u);
    EXPECT_EQ(disabled["inbounds"][0]["mtu"], 1280);

    // A mode without any selected application must add no rules, so the result equals the disabled
    // one.
    VpnSplitTunnelPolicy emptyExclude;
    emptyExclude.mode = VpnSplitTunnelMode::excludeSelected;
    EXPECT_EQ(routeRules(builder.build(kControlPath, kControlName, {}, kLogPath, hysteria2Uri(), emptyExclude)), routeRules(disabled));

    VpnSplitTunnelPolicy browser;
    browser.mode = VpnSplitTunnelMode::excludeSelected;
    browser.processNames = {QStringLiteral("Chrome.exe")};
    const Json vless = builder.build(kControlPath, kControlName, {}, kLogPath, vlessUri(), browser, kTun);
    const Json rules = routeRules(vless);
    // The policy names only "Chrome.exe", yet the first rule for the lower-case spelling leads to
    // the proxy. sing-box acts on the first matching routing rule, so this one must stand before
    // the policy's direct rule.
    const int browsersToProxy = indexOf(rules, "process_name", Json::array({"chrome.exe"}));
    const int chromeDirect = indexOf(rules, "process_name", Json::array({"Chrome.exe"}));
    // Fatal checks, because -1 used as an index below would read outside the array.
    ASSERT_GE(browsersToProxy, 0);
    ASSERT_GE(chromeDirect, 0);
    EXPECT_EQ(rules[browsersToProxy]["outbound"], "proxy");
    EXPECT_EQ(rules[chromeDirect]["outbound"], "direct");
    EXPECT_LT(browsersToProxy, chromeDirect);
    EXPECT_EQ(vless["inbounds"][0]["mtu"], 1400);
    EXPECT_EQ(vless["route"]["final"], "proxy");

    // Paths equal but for letter case are one path: one list rule and one regex rule.
    const Json include = builder.build(kControlPath, kControlName, {}, kLogPath, vlessUri(),
                                       test::policy(VpnSplitTunnelMode::includeOnly), kTun);
    // The fixture lists this path twice in different letter case. Finding an array with exactly
    // one element proves that the two were merged and the first spelling kept.
    const Json steamPaths = Json::array({"C:\\Games\\Steam (x86)\\steam.exe"});
    const int pathRule = indexOf(routeRules(include), "process_path", steamPaths);
    ASSERT_GE(pathRule, 0);
    EXPECT_EQ(routeRules(include)[pathRule]["outbound"], "proxy");
    // The pattern ignores case and escapes backslashes, parentheses and the dot. Unescaped,
    // "(x86)" would be a group and the real path would not match.
    EXPECT_GE(indexOf(routeRules(include), "process_path_regex",
                      Json::array({"(?i)^C:\\\\Games\\\\Steam \\(x86\\)\\\\steam\\.exe$"})),
              0);
    EXPECT_GE(indexOf(routeRules(include), "process_name", Json::array({"Steam.exe"})), 0);
    EXPECT_GE(indexOf(routeRules(include), "process_name", Json::array({"steam.exe"})), 0);
    // "Steam.exe" and "STEAM.EXE" count as one name, which yields the first spelling and its
    // lower-case form but not the second spelling.
    EXPECT_EQ(indexOf(routeRules(include), "process_name", Json::array({"STEAM.EXE"})), -1);
}

TEST(SingBoxConfigBuilderTest, RefusesATunNameOutsideTheRuleAndBadProfiles)
{
    const SingBoxConfigBuilder builder;
    // The trailing newline matters: in a QRegularExpression pattern, a closing $ also matches just
    // before a final line break and would let this name through.
    EXPECT_THROW(builder.build(kControlPath, kControlName, {}, kLogPath, vlessUri(), VpnSplitTunnelPolicy::disabled(),
                               QStringLiteral("Tovra-TUN\n")),
                 ArgumentError);
    // A plain try block is used because the error code has to be read as well as the type; FAIL()
    // catches the case where nothing is thrown.
    try {
        builder.build(kControlPath, kControlName, {}, kLogPath, QStringLiteral("socks5://h:1"), VpnSplitTunnelPolicy::disabled());
        FAIL();
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("VPN_WINDOWS_PROFILE_UNSUPPORTED"));
    }
    try {
        builder.buildWireGuard(QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n"), kControlPath, kControlName, {},
                               kLogPath, VpnSplitTunnelPolicy::disabled());
        FAIL();
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("VPN_WIREGUARD_CONFIG_INVALID"));
    }
}

} // namespace
} // namespace tovra
