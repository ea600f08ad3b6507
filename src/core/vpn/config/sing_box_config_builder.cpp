/*
 * Turns a server profile URI or a WireGuard text into one sing-box JSON document. The two build
 * methods parse their input, fill a BaseInput with either an outbound or an endpoint, and pass it
 * to _baseConfig(), which adds everything common to both. That proxy entry is tagged "proxy" in
 * either case, so the rules, the DNS detour and the final route can name it without knowing its
 * kind. Route and DNS rules are appended from the same lists in the same order; keep the two
 * sequences in step when changing one.
 */
#include "core/vpn/config/sing_box_config_builder.h"

#include "core/vpn/config/windows_tun_adapter_identity.h"
#include "core/vpn/config/wire_guard_quick_config.h"
#include "core/vpn/config/xray_profile_uri.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace tovra {

using Json = nlohmann::ordered_json;

namespace {

// Yields UTF-8, the encoding nlohmann::json expects of its strings when it dumps them.
std::string s(const QString &text) { return text.toStdString(); }

Json list(const QStringList &values)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json out = Json::array();
    for (const QString &value : values)
        out.push_back(s(value));
    return out;
}

// Trims, drops blanks and duplicates that differ only in letter case, then sorts without regard to
// case. {"b.exe", " A.exe", "a.EXE"} gives {"A.exe", "b.exe"}: the first spelling met is the one
// kept.
QStringList _normalizeWindowsValues(const QStringList &values)
{
    QStringList out;
    QStringList seen;
    for (const QString &value : values) {
        const QString trimmed = value.trimmed();
        if (trimmed.isEmpty() || seen.contains(trimmed.toLower()))
            continue;
        seen.append(trimmed.toLower());
        out.append(trimmed);
    }
    std::stable_sort(out.begin(), out.end(), [](const QString &a, const QString &b) { return a.toLower() < b.toLower(); });
    return out;
}

// Brings suffixes to one form, lower-case and without a single leading dot, in the order given.
// ".YouTube.com" and "youtube.com" collapse into one entry, and "." is dropped because nothing is
// left of it.
QStringList _normalizeDomainSuffixes(const QStringList &values)
{
    QStringList out;
    for (const QString &value : values) {
        QString suffix = value.trimmed().toLower();
        if (suffix.startsWith(QLatin1Char('.')))
            suffix.remove(0, 1);
        if (!suffix.isEmpty() && !out.contains(suffix))
            out.append(suffix);
    }
    return out;
}

bool _isPrivateIpv4(const QString &text)
{
    static const QRegularExpression quad(
        QRegularExpression::anchoredPattern(QStringLiteral("(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})")));
    const QRegularExpressionMatch match = quad.match(text);
    if (!match.hasMatch())
        return false;
    int parts[4];
    for (int i = 0; i < 4; ++i) {
        parts[i] = match.captured(i + 1).toInt();
        if (parts[i] > 255)
            return false;
    }
    return parts[0] == 10 || parts[0] == 127 || (parts[0] == 169 && parts[1] == 254)
        || (parts[0] == 192 && parts[1] == 168) || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31);
}

QStringList _normalizeDns(const QStringList &values)
{
    QStringList out;
    for (const QString &value : values) {
        const QString trimmed = value.trimmed();
        if (trimmed.isEmpty() || _isPrivateIpv4(trimmed) || out.contains(trimmed))
            continue;
        out.append(trimmed);
    }
    if (out.isEmpty())
        out.append(QStringLiteral("1.1.1.1"));
    return out;
}

// Builds a pattern that matches the whole path in any letter case: C:\App\a.exe becomes
// (?i)^C:\\App\\a\.exe$. The backslash is among the escaped characters because a Windows separator
// would otherwise start an escape sequence. JSON output doubles the backslashes once more.
QString _caseInsensitiveExactRegex(const QString &path)
{
    static const QString meta = QStringLiteral("\\^$.|?*+()[]{}");
    QString escaped;
    for (const QChar c : path) {
        if (meta.contains(c))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QStringLiteral("(?i)^") + escaped + QLatin1Char('$');
}

// Gives each name as written and in lower case, without repeats: "Chrome.exe" yields two entries,
// "chrome.exe" one.
QStringList _windowsNameVariants(const QStringList &names)
{
    QStringList out;
    for (const QString &name : names) {
        for (const QString &variant : {name, name.toLower()}) {
            if (!out.contains(variant))
                out.append(variant);
        }
    }
    return out;
}

// `member` is "outbound" for route rules and "server" for DNS rules.
void appendProcessRules(Json &rules, const char *member, const QStringList &names, const QString &target,
                        const QStringList &paths = {})
{
    // Paths and names go into separate rules, so a process matches by either one; sing-box would
    // require both if they shared a rule. Grouped exact rules come first, then one rule per path
    // pattern and per name variant. With both lists empty nothing is appended.
    const QStringList normalisedPaths = _normalizeWindowsValues(paths);
    const QStringList normalisedNames = _normalizeWindowsValues(names);
    const auto rule = [&](const char *matcher, const QStringList &values) {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object
        // in nlohmann::json, here with `member` as a key chosen at run time.
        rules.push_back(Json{{matcher, list(values)}, {"action", "route"}, {member, s(target)}});
    };
    if (!normalisedPaths.isEmpty())
        rule("process_path", normalisedPaths);
    if (!normalisedNames.isEmpty())
        rule("process_name", normalisedNames);
    // Covers a path reported in another letter case than the exact rule above.
    for (const QString &path : normalisedPaths)
        rule("process_path_regex", {_caseInsensitiveExactRegex(path)});
    for (const QString &variant : _windowsNameVariants(normalisedNames))
        rule("process_name", {variant});
}

// An empty suffix list adds no rule, so callers can pass optional lists without testing them.
void appendDomainRule(Json &rules, const char *member, const QStringList &suffixes, const char *target)
{
    if (!suffixes.isEmpty())
        rules.push_back(Json{{"domain_suffix", list(suffixes)}, {"action", "route"}, {member, target}});
}

// Refuses UDP to port 443, where QUIC normally runs, so that a browser falls back to HTTPS over
// TCP and meets the later rules. There is no test for an empty list here; both callers make it
// first.
Json quicReject(const char *matcher, const QStringList &values)
{
    return Json{{"network", "udp"}, {"port", 443}, {matcher, list(values)}, {"action", "reject"}, {"method", "default"}};
}

struct BaseInput {
    QStringList proxyProcessNames;
    QString controlPath;
    QString controlName;
    QStringList dnsServers;
    QString logPath;
    // The build methods set exactly one of these two, and it must carry the tag "proxy".
    std::optional<Json> endpoint;
    std::optional<Json> outbound;
    VpnSplitTunnelPolicy policy;
    QStringList videoSuffixes;
    QStringList quicBlockedProcessNames;
    int tunMtu = 1400;
    // buildWireGuard() leaves this default in place; build() overwrites it with its argument.
    QString tunInterfaceName = QStringLiteral("Tovra-TUN");
};

// Assembles the complete document. The adapter name is validated before anything else, so a bad
// one throws without a partial result.
Json _baseConfig(const BaseInput &in)
{
    const QString tunName = WindowsTunAdapterIdentity::validate(in.tunInterfaceName);
    const QStringList dns = _normalizeDns(in.dnsServers);
    const QStringList direct = _normalizeDomainSuffixes(SingBoxConfigBuilder::directDomainSuffixes());
    const QStringList video = _normalizeDomainSuffixes(in.videoSuffixes);
    const QStringList quicBlocked = _normalizeWindowsValues(in.quicBlockedProcessNames);
    const VpnSplitTunnelPolicy &policy = in.policy;
    // Any mode but disabled applies the policy's direct lists; the selected processes are applied
    // only when the policy reports that it needs process awareness.
    const bool policyActive = policy.mode != VpnSplitTunnelMode::disabled;
    const bool processAware = policy.requiresProcessAwareWindowsRuntime();
    // Decides which way the selected processes go: direct when excluding, otherwise through the
    // proxy.
    const bool exclude = policy.mode == VpnSplitTunnelMode::excludeSelected;

    Json route = Json::array();
    // Sniffing has to come first. Connections reach the TUN with just an IP address, and the
    // protocol and domain rules below need what sniffing finds out.
    route.push_back(Json{{"action", "sniff"}});
    route.push_back(Json{{"protocol", "dns"}, {"action", "hijack-dns"}});
    // Direct domains precede the process rules, so a proxied browser still reaches ya.ru directly.
    appendDomainRule(route, "outbound", direct, "direct");
    if (!video.isEmpty()) {
        // The QUIC refusal must stand before the proxy rule for the same suffixes, which would
        // otherwise match the UDP traffic first.
        route.push_back(quicReject("domain_suffix", video));
        appendDomainRule(route, "outbound", video, "proxy");
    }
    // Placed after the direct domains, so QUIC to those is not refused, and before the process
    // rules, which would let it through.
    if (!quicBlocked.isEmpty())
        route.push_back(quicReject("process_name", quicBlocked));
    // The control process is settled ahead of the policy lists, so a user's selection cannot move
    // it into the tunnel.
    appendProcessRules(route, "outbound", {in.controlName}, QStringLiteral("direct"), {in.controlPath});
    appendProcessRules(route, "outbound", in.proxyProcessNames, QStringLiteral("proxy"));
    // Appended before the selected processes: a program in both lists goes direct.
    if (policyActive)
        appendProcessRules(route, "outbound", policy.directProcessNames, QStringLiteral("direct"), policy.directExecutablePaths);
    if (processAware)
        appendProcessRules(route, "outbound", policy.processNames, exclude ? QStringLiteral("direct") : QStringLiteral("proxy"),
                           policy.executablePaths);

    // Same order as the route rules, so a name is looked up on the side its traffic will take. The
    // QUIC refusals have no counterpart here.
    Json dnsRules = Json::array();
    appendDomainRule(dnsRules, "server", direct, "dns-direct");
    appendDomainRule(dnsRules, "server", video, "dns-proxy");
    appendProcessRules(dnsRules, "server", {in.controlName}, QStringLiteral("dns-direct"), {in.controlPath});
    appendProcessRules(dnsRules, "server", in.proxyProcessNames, QStringLiteral("dns-proxy"));
    if (policyActive)
        appendProcessRules(dnsRules, "server", policy.directProcessNames, QStringLiteral("dns-direct"),
                           policy.directExecutablePaths);
    if (processAware)
        appendProcessRules(dnsRules, "server", policy.processNames,
                           exclude ? QStringLiteral("dns-direct") : QStringLiteral("dns-proxy"), policy.executablePaths);

    Json config = Json::object();
    config["log"] = Json{{"level", "info"}, {"timestamp", true}, {"output", s(in.logPath)}};
    config["dns"] = Json{
        {"servers",
         Json::array({Json{{"type", "udp"}, {"tag", "dns-direct"}, {"server", "1.1.1.1"}, {"server_port", 53}},
                      Json{{"type", "udp"}, {"tag", "dns-proxy"}, {"server", s(dns.first())}, {"server_port", 53},
                           {"detour", "proxy"}}})},
        {"rules", dnsRules},
        {"final", "dns-proxy"},
        {"strategy", "ipv4_only"},
    };
    config["inbounds"] = Json::array({Json{{"type", "tun"},
                                           {"tag", "tun-in"},
                                           {"interface_name", s(tunName)},
                                           {"address", Json::array({"172.19.0.1/30"})},
                                           {"mtu", in.tunMtu},
                                           {"auto_route", true},
                                           {"strict_route", true},
                                           {"stack", "mixed"}}});
    if (in.endpoint)
        config["endpoints"] = Json::array({*in.endpoint});
    // With WireGuard the list holds just "direct", and the tag "proxy" is then found among the
    // endpoints.
    Json outbounds = Json::array();
    if (in.outbound)
        outbounds.push_back(*in.outbound);
    outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    config["outbounds"] = outbounds;
    // Detecting the physical interface keeps the engine's own connections from looping back into
    // the TUN that auto_route makes the default.
    config["route"] = Json{{"auto_detect_interface", true},
                           {"default_domain_resolver", "dns-direct"},
                           {"rules", route},
                           {"final", "proxy"}};
    return config;
}

Json vlessOutbound(const XrayProfile &profile)
{
    Json outbound{{"type", "vless"}, {"tag", "proxy"}, {"server", s(profile.host)}, {"server_port", profile.port},
                  {"uuid", s(profile.credential)}};
    // Flow, like the short id below, is left out when empty instead of being written as an empty
    // string.
    if (!profile.flow.isEmpty())
        outbound["flow"] = s(profile.flow);
    outbound["packet_encoding"] = "xudp";
    // The server's own host must be resolved outside the tunnel: dns-proxy sends its queries
    // through this very outbound, which is not up yet.
    outbound["domain_resolver"] = "dns-direct";
    Json reality{{"enabled", true}, {"public_key", s(profile.publicKey)}};
    if (!profile.shortId.isEmpty())
        reality["short_id"] = s(profile.shortId);
    outbound["tls"] = Json{{"enabled", true},
                           {"server_name", s(profile.serverName)},
                           {"utls", Json{{"enabled", true}, {"fingerprint", s(profile.fingerprint)}}},
                           {"reality", reality}};
    return outbound;
}

// TLS is always enabled because Hysteria2 runs over QUIC, which has no plain mode.
Json hysteria2Outbound(const XrayProfile &profile)
{
    return Json{{"type", "hysteria2"},
                {"tag", "proxy"},
                {"server", s(profile.host)},
                {"server_port", profile.port},
                {"password", s(profile.credential)},
                {"domain_resolver", "dns-direct"},
                {"udp_fragment", true},
                {"tls", Json{{"enabled", true}, {"server_name", s(profile.serverName)}, {"insecure", profile.insecure}}}};
}

} // namespace

// Built once on first use; the reference stays valid for the rest of the program.
const QStringList &SingBoxConfigBuilder::directDomainSuffixes()
{
    static const QStringList suffixes{
        QStringLiteral("yandex.ru"),    QStringLiteral("yandex.net"),    QStringLiteral("ya.ru"),
        QStringLiteral("yastatic.net"), QStringLiteral("vk.com"),        QStringLiteral("vk.ru"),
        QStringLiteral("userapi.com"),  QStringLiteral("vkuser.net"),    QStringLiteral("mail.ru"),
        QStringLiteral("ok.ru"),        QStringLiteral("mycdn.me"),      QStringLiteral("sberbank.ru"),
        QStringLiteral("tinkoff.ru"),   QStringLiteral("tbank.ru"),      QStringLiteral("gosuslugi.ru"),
        QStringLiteral("nalog.gov.ru"), QStringLiteral("mos.ru"),        QStringLiteral("wildberries.ru"),
        QStringLiteral("wb.ru"),        QStringLiteral("ozon.ru"),       QStringLiteral("avito.ru"),
        QStringLiteral("kinopoisk.ru"), QStringLiteral("rutube.ru"),     QStringLiteral("dzen.ru"),
        QStringLiteral("vtb.ru"),       QStringLiteral("alfabank.ru"),   QStringLiteral("rzd.ru"),
        QStringLiteral("hh.ru"),        QStringLiteral("2gis.ru"),       QStringLiteral("kaspersky.ru"),
        QStringLiteral("mts.ru"),       QStringLiteral("megafon.ru"),    QStringLiteral("beeline.ru"),
        QStringLiteral("tele2.ru"),
    };
    return suffixes;
}

// The last entry names a full host, so other googleapis.com hosts are not caught.
const QStringList &SingBoxConfigBuilder::videoDomainSuffixes()
{
    static const QStringList suffixes{
        QStringLiteral("youtube.com"),          QStringLiteral("youtu.be"),  QStringLiteral("googlevideo.com"),
        QStringLiteral("ytimg.com"),            QStringLiteral("ggpht.com"), QStringLiteral("youtube-nocookie.com"),
        QStringLiteral("youtubei.googleapis.com"),
    };
    return suffixes;
}

const QStringList &SingBoxConfigBuilder::browserProcessNames()
{
    static const QStringList names{QStringLiteral("chrome.exe"),  QStringLiteral("browser.exe"),
                                   QStringLiteral("msedge.exe"),  QStringLiteral("firefox.exe"),
                                   QStringLiteral("opera.exe"),   QStringLiteral("brave.exe"),
                                   QStringLiteral("vivaldi.exe")};
    return names;
}

Json SingBoxConfigBuilder::build(const QString &controlPath, const QString &controlName, const QStringList &dnsServers,
                                 const QString &logPath, const QString &profileUri, const VpnSplitTunnelPolicy &policy,
                                 const QString &tunInterfaceName) const
{
    // Parsing comes first, so a bad URI throws before any configuration is assembled.
    const XrayProfile profile = XrayProfile::read(profileUri);
    BaseInput in;
    in.controlPath = controlPath;
    in.controlName = controlName;
    in.dnsServers = dnsServers;
    in.logPath = logPath;
    in.policy = policy;
    in.videoSuffixes = videoDomainSuffixes();
    in.tunInterfaceName = tunInterfaceName;
    if (profile.kind == XrayProfile::Kind::vless) {
        in.outbound = vlessOutbound(profile);
        in.proxyProcessNames = browserProcessNames();
        // The same names are proxied and refused QUIC, which leaves browsers TCP through the VLESS
        // outbound.
        in.quicBlockedProcessNames = browserProcessNames();
        in.tunMtu = 1400;
    } else {
        // Every kind other than VLESS lands here. No browser rules are set, so QUIC is refused for
        // the video suffixes only.
        in.outbound = hysteria2Outbound(profile);
        in.tunMtu = 1280;
    }
    return _baseConfig(in);
}

QString SingBoxConfigBuilder::buildJson(const QString &controlPath, const QString &controlName,
                                        const QStringList &dnsServers, const QString &logPath,
                                        const QString &profileUri, const VpnSplitTunnelPolicy &policy,
                                        const QString &tunInterfaceName) const
{
    return QString::fromStdString(
        build(controlPath, controlName, dnsServers, logPath, profileUri, policy, tunInterfaceName).dump(2));
}

Json SingBoxConfigBuilder::buildWireGuard(const QString &configText, const QString &controlPath,
                                          const QString &controlName, const QStringList &dnsServers,
                                          const QString &logPath, const VpnSplitTunnelPolicy &policy) const
{
    const WireGuardQuickConfig wg = WireGuardQuickConfig::parse(configText);
    // Carries the private key, so the returned document is as secret as the input text.
    Json endpoint{{"type", "wireguard"},
                  {"tag", "proxy"},
                  {"system", false},
                  {"mtu", wg.mtu},
                  {"domain_resolver", "dns-direct"},
                  {"udp_fragment", true},
                  {"address", list(wg.addresses)},
                  {"private_key", s(wg.privateKey)},
                  {"peers", Json::array({Json{{"address", s(wg.endpointHost)},
                                              {"port", wg.endpointPort},
                                              {"public_key", s(wg.publicKey)},
                                              {"allowed_ips", list(wg.allowedIps)},
                                              {"persistent_keepalive_interval", wg.persistentKeepalive}}})}};
    BaseInput in;
    in.controlPath = controlPath;
    in.controlName = controlName;
    in.dnsServers = dnsServers.isEmpty() ? wg.dnsServers : dnsServers;
    in.logPath = logPath;
    in.policy = policy;
    in.endpoint = endpoint;
    in.tunMtu = 1400;
    // Video suffixes and browser names stay empty, so a WireGuard configuration has no QUIC
    // refusals.
    return _baseConfig(in);
}

QString SingBoxConfigBuilder::buildWireGuardJson(const QString &configText, const QString &controlPath,
                                                 const QString &controlName, const QStringList &dnsServers,
                                                 const QString &logPath, const VpnSplitTunnelPolicy &policy) const
{
    return QString::fromStdString(buildWireGuard(configText, controlPath, controlName, dnsServers, logPath, policy).dump(2));
}

} // namespace tovra
