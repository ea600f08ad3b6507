#include "core/vpn/config/profile_uri.h"
#include "core/vpn/config/xray_profile_uri.h"
#include "core/vpn/model/vpn_connection_types.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

Json vless()
{
    return Json{{"address", "Node-1.Example.com"},
                {"port", 443},
                {"userUuid", "1b671a64-40d5-491e-99b0-da01ff1f3341"},
                {"serverName", "www.microsoft.com"},
                {"clientFingerprint", "Chrome"},
                {"realityPassword", ""},
                {"realityPublicKey", "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"},
                {"shortId", ""}};
}

Json hysteria2()
{
    return Json{{"server", "hy.example.com:8443"}, {"auth", "user:pa ss@w/rd"}, {"tls", {{"sni", "hy.example.com"}, {"insecure", false}}}};
}

void expectUriFailure(const std::function<void()> &call, const char *code, const QString &message)
{
    try {
        call();
        ADD_FAILURE() << "no failure, expected " << code;
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.code(), QString::fromLatin1(code));
        EXPECT_EQ(error.message(), message);
    }
}

const QString kLabel = QStringLiteral("Tovra · Германия");
const QString kLabelFragment = QStringLiteral("Tovra%20%C2%B7%20%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F");

TEST(XrayProfileUriBuilderTest, WritesBothFormsByteForByte)
{
    struct Case {
        const char *name;
        QString protocol;
        Json configuration;
        QString label;
        QString expected;
    };
    Json withEverything = vless();
    withEverything["encryption"] = "none";
    withEverything["network"] = "grpc";
    withEverything["flow"] = " xtls-rprx-vision ";
    withEverything["realityPassword"] = "  ";
    withEverything["shortId"] = "6ba85179e30d4fc2";
    withEverything["port"] = "8443";
    Json ipv6Server = hysteria2();
    ipv6Server["server"] = "[2001:DB8::1]:8443";
    Json noPort = hysteria2();
    noPort["server"] = "hy.example.com";
    noPort["tls"]["insecure"] = true;
    Json textTrue = hysteria2();
    textTrue["tls"]["insecure"] = "true";
    Json vlessIpv6 = vless();
    vlessIpv6["address"] = "2001:db8::7";
    Json hostile = vless();
    hostile["userUuid"] = "id@evil.example:1/?#";
    hostile["serverName"] = "a&b=c d+e";
    hostile["address"] = "evil.example/x?y#z";

    const Case cases[] = {
        {"defaults", QStringLiteral("VLESS_REALITY"), vless(), QStringLiteral("  "),
         QStringLiteral("vless://1b671a64-40d5-491e-99b0-da01ff1f3341@node-1.example.com:443?encryption=none&security=reality"
                        "&type=tcp&flow=xtls-rprx-vision&sni=www.microsoft.com&fp=Chrome"
                        "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc#Tovra")},
        {"every field", QStringLiteral("VLESS_REALITY"), withEverything, kLabel,
         QStringLiteral("vless://1b671a64-40d5-491e-99b0-da01ff1f3341@node-1.example.com:8443?encryption=none&security=reality"
                        "&type=grpc&flow=xtls-rprx-vision&sni=www.microsoft.com&fp=Chrome"
                        "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2#")
             + kLabelFragment},
        {"vless ipv6", QStringLiteral("VLESS_REALITY"), vlessIpv6, QStringLiteral("x"),
         QStringLiteral("vless://1b671a64-40d5-491e-99b0-da01ff1f3341@[2001:db8::7]:443?encryption=none&security=reality"
                        "&type=tcp&flow=xtls-rprx-vision&sni=www.microsoft.com&fp=Chrome"
                        "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc#x")},
        {"hostile values stay inside their parts", QStringLiteral("VLESS_REALITY"), hostile, QStringLiteral("a#b c"),
         QStringLiteral("vless://id%40evil.example:1%2F%3F%23@evil.example%2Fx%3Fy%23z:443?encryption=none&security=reality"
                        "&type=tcp&flow=xtls-rprx-vision&sni=a%26b%3Dc+d%2Be&fp=Chrome"
                        "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc#a%23b%20c")},
        {"hysteria2 password with colon", QStringLiteral("HYSTERIA2"), hysteria2(), kLabel,
         QStringLiteral("hysteria2://user:pa%20ss%40w%2Frd@hy.example.com:8443?sni=hy.example.com&insecure=0#") + kLabelFragment},
        {"hysteria2 ipv6", QStringLiteral("HYSTERIA2"), ipv6Server, QString(),
         QStringLiteral("hysteria2://user:pa%20ss%40w%2Frd@[2001:db8::1]:8443?sni=hy.example.com&insecure=0#Tovra")},
        {"hysteria2 default port, insecure", QStringLiteral("HYSTERIA2"), noPort, QString(),
         QStringLiteral("hysteria2://user:pa%20ss%40w%2Frd@hy.example.com:443?sni=hy.example.com&insecure=1#Tovra")},
        {"insecure as text is not true", QStringLiteral("HYSTERIA2"), textTrue, QString(),
         QStringLiteral("hysteria2://user:pa%20ss%40w%2Frd@hy.example.com:8443?sni=hy.example.com&insecure=0#Tovra")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(XrayProfileUriBuilder::build(c.protocol, c.configuration, c.label), c.expected);
    }
}

TEST(XrayProfileUriBuilderTest, RefusesUnusableConfigurations)
{
    struct Case {
        const char *name;
        QString protocol;
        std::function<void(Json &)> change;
        const char *code;
        QString message;
    };
    const Case cases[] = {
        {"other protocol", QStringLiteral("WIREGUARD"), [](Json &) {}, "VPN_CLIENT_PROTOCOL_NOT_READY",
         QStringLiteral("The selected protocol is not wired to the Xray runtime")},
        {"no address", QStringLiteral("VLESS_REALITY"), [](Json &j) { j["address"] = " "; }, "VPN_BACKEND_RESPONSE_INVALID",
         QStringLiteral("Missing VPN configuration field: address")},
        {"port 0", QStringLiteral("VLESS_REALITY"), [](Json &j) { j["port"] = 0; }, "VPN_BACKEND_RESPONSE_INVALID",
         QStringLiteral("Invalid VPN configuration port: port")},
        {"port abc", QStringLiteral("VLESS_REALITY"), [](Json &j) { j["port"] = "abc"; }, "VPN_BACKEND_RESPONSE_INVALID",
         QStringLiteral("Invalid VPN configuration port: port")},
        {"port beyond int", QStringLiteral("VLESS_REALITY"), [](Json &j) { j["port"] = 4294967739LL; },
         "VPN_BACKEND_RESPONSE_INVALID", QStringLiteral("Invalid VPN configuration port: port")},
        {"port as a list", QStringLiteral("VLESS_REALITY"), [](Json &j) { j["port"] = Json::array({443}); },
         "VPN_BACKEND_RESPONSE_INVALID", QStringLiteral("Invalid VPN configuration port: port")},
        {"uuid not a string", QStringLiteral("VLESS_REALITY"), [](Json &j) { j["userUuid"] = 5; },
         "VPN_BACKEND_RESPONSE_INVALID", QStringLiteral("Missing VPN configuration field: userUuid")},
        {"no fingerprint", QStringLiteral("VLESS_REALITY"), [](Json &j) { j.erase("clientFingerprint"); },
         "VPN_BACKEND_RESPONSE_INVALID", QStringLiteral("Missing VPN configuration field: clientFingerprint")},
        {"no reality key", QStringLiteral("VLESS_REALITY"), [](Json &j) { j["realityPublicKey"] = " "; },
         "VPN_BACKEND_RESPONSE_INVALID", QStringLiteral("VLESS Reality key is missing")},
        {"server without host", QStringLiteral("HYSTERIA2"), [](Json &j) { j["server"] = ":443"; },
         "VPN_BACKEND_RESPONSE_INVALID", QStringLiteral("Hysteria2 server endpoint is invalid")},
        {"server port 0", QStringLiteral("HYSTERIA2"), [](Json &j) { j["server"] = "hy.example.com:0"; },
         "VPN_BACKEND_RESPONSE_INVALID", QStringLiteral("Hysteria2 server endpoint is invalid")},
        {"server port too big", QStringLiteral("HYSTERIA2"), [](Json &j) { j["server"] = "hy.example.com:65536"; },
         "VPN_BACKEND_RESPONSE_INVALID", QStringLiteral("Hysteria2 server endpoint is invalid")},
        {"no auth", QStringLiteral("HYSTERIA2"), [](Json &j) { j.erase("auth"); }, "VPN_BACKEND_RESPONSE_INVALID",
         QStringLiteral("Missing VPN configuration field: auth")},
        {"tls not an object", QStringLiteral("HYSTERIA2"), [](Json &j) { j["tls"] = "x"; }, "VPN_BACKEND_RESPONSE_INVALID",
         QStringLiteral("Missing VPN configuration object: tls")},
        {"no sni", QStringLiteral("HYSTERIA2"), [](Json &j) { j["tls"].erase("sni"); }, "VPN_BACKEND_RESPONSE_INVALID",
         QStringLiteral("Missing VPN configuration field: sni")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json configuration = c.protocol == QLatin1String("HYSTERIA2") ? hysteria2() : vless();
        c.change(configuration);
        expectUriFailure([&] { XrayProfileUriBuilder::build(c.protocol, configuration, kLabel); }, c.code, c.message);
    }
}

TEST(XrayProfileTest, ReadsWhatTheBuilderWrote)
{
    Json withSid = vless();
    withSid["shortId"] = "6ba85179e30d4fc2";
    const XrayProfile v = XrayProfile::read(XrayProfileUriBuilder::build(QStringLiteral("VLESS_REALITY"), withSid, kLabel));
    EXPECT_EQ(v.kind, XrayProfile::Kind::vless);
    EXPECT_EQ(v.host, QStringLiteral("node-1.example.com"));
    EXPECT_EQ(v.port, 443);
    EXPECT_EQ(v.credential, QStringLiteral("1b671a64-40d5-491e-99b0-da01ff1f3341"));
    EXPECT_EQ(v.flow, QStringLiteral("xtls-rprx-vision"));
    EXPECT_EQ(v.fingerprint, QStringLiteral("chrome"));
    EXPECT_EQ(v.publicKey, QStringLiteral("SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"));
    EXPECT_EQ(v.shortId, QStringLiteral("6ba85179e30d4fc2"));
    EXPECT_EQ(v.serverName, QStringLiteral("www.microsoft.com"));

    const XrayProfile h = XrayProfile::read(XrayProfileUriBuilder::build(QStringLiteral("HYSTERIA2"), hysteria2(), kLabel));
    EXPECT_EQ(h.kind, XrayProfile::Kind::hysteria2);
    EXPECT_EQ(h.credential, QStringLiteral("user:pa ss@w/rd")); // ":" stays part of the password
    EXPECT_EQ(h.serverName, QStringLiteral("hy.example.com"));
    EXPECT_EQ(h.port, 8443);
    EXPECT_FALSE(h.insecure);
}

// The builder and the reader hold one rule for a host: what the builder writes, the
// reader reads back as the same host; what the reader would refuse, the builder refuses
// as an invalid configuration, whichever protocol carries it.
TEST(XrayProfileTest, TheBuilderWritesOnlyHostsTheReaderReads)
{
    const struct {
        const char *host;
        bool usable;
    } cases[] = {
        {"203.0.113.5", true},
        {"Node-1.Example.com", true},
        {"2001:db8::1", true},
        {"203.0.1[13.5", false},
        {"203.0.113.5]", false},
        {"a:b", false},
        {"node example.org", false},
        {"node\texample.org", false},
        {"node.example.org\u200b", false},
    };
    for (const auto &c : cases) {
        const QString host = QString::fromUtf8(c.host);
        SCOPED_TRACE(c.host);
        Json configuration = vless();
        configuration["address"] = host.toStdString();
        Json hy = hysteria2();
        hy["server"] = (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')) ? QLatin1Char('[') + host + QLatin1Char(']') : host)
                           .toStdString()
            + ":8443";
        for (const auto &[protocol, built] :
             {std::pair{QStringLiteral("VLESS_REALITY"), configuration}, std::pair{QStringLiteral("HYSTERIA2"), hy}}) {
            SCOPED_TRACE(protocol.toStdString());
            QString uri;
            try {
                uri = XrayProfileUriBuilder::build(protocol, built, kLabel);
            } catch (const VpnClientException &error) {
                EXPECT_FALSE(c.usable) << error.message().toStdString();
                EXPECT_EQ(error.code(), QStringLiteral("VPN_BACKEND_RESPONSE_INVALID"));
                continue;
            }
            EXPECT_TRUE(c.usable) << uri.toStdString();
            EXPECT_EQ(XrayProfile::read(uri).host, host.toLower());
        }
    }
}

TEST(XrayProfileTest, ReadsHandWrittenAndHostileProfiles)
{
    struct Case {
        const char *uri;
        std::function<void(const XrayProfile &)> check;
    };
    const Case cases[] = {
        {"VLESS://u@h.example:1?pbk=k&sni=s", [](const XrayProfile &p) {
             EXPECT_EQ(p.kind, XrayProfile::Kind::vless);
             EXPECT_EQ(p.fingerprint, QStringLiteral("firefox"));
             EXPECT_TRUE(p.flow.isEmpty());
             EXPECT_TRUE(p.shortId.isEmpty());
         }},
        {"vless://u@h:1?pbk=k&sni=first&sni=+last+&fp=", [](const XrayProfile &p) {
             EXPECT_EQ(p.serverName, QStringLiteral("last"));
             EXPECT_EQ(p.fingerprint, QStringLiteral("firefox"));
         }},
        {"hy2://a%3Ab%2Bc+d@[2001:db8::1]:443", [](const XrayProfile &p) {
             EXPECT_EQ(p.kind, XrayProfile::Kind::hysteria2);
             EXPECT_EQ(p.credential, QStringLiteral("a:b+c+d")); // "+" is a blank only in the query
             EXPECT_EQ(p.host, QStringLiteral("2001:db8::1"));
             EXPECT_EQ(p.serverName, QStringLiteral("2001:db8::1"));
         }},
        {"hysteria2://pw@h:9?insecure=TRUE&sni=n%20ame", [](const XrayProfile &p) {
             EXPECT_TRUE(p.insecure);
             EXPECT_EQ(p.serverName, QStringLiteral("n ame"));
         }},
        {"hysteria2://pw@h:9?insecure=yes", [](const XrayProfile &p) { EXPECT_FALSE(p.insecure); }},
        {"hysteria2://pw@h:9?insecure=1", [](const XrayProfile &p) { EXPECT_TRUE(p.insecure); }},
        {"hy2://%FF%FE@h:9", [](const XrayProfile &p) { EXPECT_EQ(p.credential, QStringLiteral("%FF%FE")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        c.check(XrayProfile::read(QString::fromUtf8(c.uri)));
    }
}

TEST(XrayProfileTest, RefusesProfilesItCannotRun)
{
    const QString notUri = QStringLiteral("The Windows tunnel profile is not a valid URI");
    const QString noEndpoint = QStringLiteral("The Windows tunnel profile has no valid server endpoint");
    const struct {
        const char *uri;
        const char *code;
        QString message;
    } cases[] = {
        {"vless://u@h:1?pbk=k&sni=s\n#x", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u@h:1?pbk=k&sni=s%ZZ", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u@[::1:1?pbk=k", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u@[evil]:1?pbk=k", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u@h:99999?pbk=k", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u@h:-1", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u@h%3A1:2", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u@h%0Aevil:2?pbk=k&sni=s", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u@h%20x:2?pbk=k&sni=s", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"vless://u v@h:1", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"1vless://u@h:1", "VPN_WINDOWS_PROFILE_INVALID", notUri},
        {"Vmess://u@h:1", "VPN_WINDOWS_PROFILE_UNSUPPORTED", QStringLiteral("Vmess is not supported by the Windows tunnel runtime")},
        {"h.example", "VPN_WINDOWS_PROFILE_UNSUPPORTED", QStringLiteral(" is not supported by the Windows tunnel runtime")},
        {"vless://u@h?pbk=k&sni=s", "VPN_WINDOWS_PROFILE_INVALID", noEndpoint},
        {"vless://u@h:0?pbk=k&sni=s", "VPN_WINDOWS_PROFILE_INVALID", noEndpoint},
        {"vless://u@:1?pbk=k&sni=s", "VPN_WINDOWS_PROFILE_INVALID", noEndpoint},
        {"vless:u@h:1", "VPN_WINDOWS_PROFILE_INVALID", noEndpoint},
        {"vless://u@h:1?sni=s", "VPN_WINDOWS_PROFILE_INVALID", QStringLiteral("The VLESS Reality profile is incomplete")},
        {"vless://@h:1?pbk=k&sni=s", "VPN_WINDOWS_PROFILE_INVALID", QStringLiteral("The VLESS Reality profile is incomplete")},
        {"vless://u@h:1?pbk=+&sni=s", "VPN_WINDOWS_PROFILE_INVALID", QStringLiteral("The VLESS Reality profile is incomplete")},
        {"hy2://h:1", "VPN_WINDOWS_PROFILE_INVALID", QStringLiteral("The Hysteria2 profile does not contain authentication data")},
        {"hy2://%20@h:1", "VPN_WINDOWS_PROFILE_INVALID", QStringLiteral("The Hysteria2 profile does not contain authentication data")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        expectUriFailure([&] { XrayProfile::read(QString::fromUtf8(c.uri)); }, c.code, c.message);
    }
}

TEST(ProfileUriTest, RewritingTheHostKeepsEveryOtherPart)
{
    ProfileUri uri = ProfileUri::parse(
        QStringLiteral("hysteria2://a%3Ab@hy.example.com:8443/p%20x?insecure=1&x=a+b&x=c#Tovra%20%C2%B7"));
    EXPECT_EQ(uri.decodedUserInfo(), QStringLiteral("a:b"));
    EXPECT_EQ(uri.queryValue(QStringLiteral("x")), QStringLiteral("c"));
    EXPECT_EQ(uri.decodedFragment(), QStringLiteral("Tovra ·"));
    uri.host = QStringLiteral("2001:db8::2");
    uri.query.append({QStringLiteral("sni"), QStringLiteral("hy.example.com")});
    EXPECT_EQ(uri.toString(),
              QStringLiteral("hysteria2://a%3Ab@[2001:db8::2]:8443/p%20x?insecure=1&x=a+b&x=c&sni=hy.example.com#Tovra%20%C2%B7"));
}

TEST(ProfileUriTest, EncodingsFollowTheirSets)
{
    using namespace profile_uri_encoding;
    EXPECT_EQ(encodeUserInfo(QStringLiteral("a:b!$&'()*+,;=-._~ @/?#[]%é")),
              QStringLiteral("a:b!$&'()*+,;=-._~%20%40%2F%3F%23%5B%5D%25%C3%A9"));
    EXPECT_EQ(formEncode(QStringLiteral("a b+c&d=e!~*'()-_.:/%")), QStringLiteral("a+b%2Bc%26d%3De!~*'()-_.%3A%2F%25"));
    EXPECT_EQ(encodeFragment(QStringLiteral("a b#c/d?e:f@g%")), QStringLiteral("a%20b%23c/d?e:f@g%25"));
    EXPECT_EQ(encodeHost(QStringLiteral("ÄB.example")), QStringLiteral("%C3%A4b.example"));
    EXPECT_EQ(decode(QStringLiteral("a+b%20c"), true), QStringLiteral("a b c"));
    EXPECT_EQ(decode(QStringLiteral("a+b"), false), QStringLiteral("a+b"));
    EXPECT_FALSE(decode(QStringLiteral("%C3"), false));
    EXPECT_FALSE(decode(QStringLiteral("%4"), false));
}

} // namespace
} // namespace tovra
