/*
 * Converts between the backend's JSON configuration and a server profile URI. build picks a writer
 * by protocol; the writer pulls its fields through small checking helpers, which throw the
 * backend-response error on the first unusable one, and write assembles the URI. XrayProfile::read
 * goes the other way, from URI text to plain values, with error codes of its own. The two sides
 * meet in the query names such as "pbk", "sni" and "insecure", so a name changed on one side must
 * change on the other.
 */
#include "core/vpn/config/xray_profile_uri.h"

#include "core/vpn/config/profile_uri.h"
#include "core/vpn/model/vpn_connection_types.h"

#include <cmath>

namespace tovra {

using Json = nlohmann::ordered_json;

namespace {

const QString kInvalidResponse = QStringLiteral("VPN_BACKEND_RESPONSE_INVALID");

// Absent, non-string and blank values all come back as empty text, so callers need a single test.
// A value that is not an object gives the same result.
QString _string(const Json &object, const char *key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

QString _requiredString(const Json &object, const char *key)
{
    QString value = _string(object, key);
    if (value.isEmpty()) {
        throw VpnClientException(kInvalidResponse,
                                 QStringLiteral("Missing VPN configuration field: ") + QLatin1String(key));
    }
    return value;
}

// The reference points into the caller's object, so it is valid only as long as that object is.
const Json &_requiredMap(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object()) {
        throw VpnClientException(kInvalidResponse,
                                 QStringLiteral("Missing VPN configuration object: ") + QLatin1String(key));
    }
    return *it;
}

// Takes an integer, a float or a numeric string. The start value 0 is outside the valid range, so
// an absent field or another type ends in the same error as a bad number.
int _requiredPort(const Json &object, const char *key)
{
    long long port = 0;
    const auto it = object.find(key);
    if (it != object.end()) {
        // 70000 and -1 lie outside the valid range, so a clamped value is still refused:
        // 4294967739 would wrap to 443 in a 32-bit int but becomes 70000 here.
        if (it->is_number_integer()) {
            // Clamped first: a value beyond the range of int must not wrap into it.
            port = it->is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 70000))
                                            : std::clamp<long long>(it->get<long long>(), -1, 70000);
        } else if (it->is_number_float()) {
            const double value = it->get<double>();
            // The fraction is cut off, so 443.9 gives 443. Clamping comes before the cast because
            // converting a double beyond the integer's range is undefined.
            port = std::isfinite(value) ? static_cast<long long>(std::clamp(std::trunc(value), -1.0, 70000.0)) : 0;
        } else if (it->is_string()) {
            bool ok = false;
            const int parsed = QString::fromStdString(it->get<std::string>()).trimmed().toInt(&ok, 10);
            port = ok ? parsed : 0;
        }
    }
    if (port < 1 || port > 65535) {
        throw VpnClientException(kInvalidResponse,
                                 QStringLiteral("Invalid VPN configuration port: ") + QLatin1String(key));
    }
    return static_cast<int>(port);
}

// The order of the keys is their precedence; a blank value counts as absent and the next key is
// tried.
QString _firstNonEmpty(const Json &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        QString value = _string(object, key);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

struct HostPort {
    QString host;
    int port = 0;
};

HostPort _parseHostPort(const QString &server)
{
    const auto invalid = [] {
        return VpnClientException(kInvalidResponse, QStringLiteral("Hysteria2 server endpoint is invalid"));
    };
    ProfileUri uri;
    try {
        // The scheme only makes the bare endpoint parseable and is not kept. "example.com:8443"
        // gives port 8443, and "example.com" gets 443 from the fallback below.
        uri = ProfileUri::parse(QStringLiteral("https://") + server);
    } catch (const ProfileUriParseError &) {
        throw invalid();
    }
    const int port = uri.port.value_or(443);
    if (uri.host.trimmed().isEmpty() || port < 1 || port > 65535) {
        throw invalid();
    }
    return {uri.host, port};
}

// The address as the profile's reader takes it: the builder never writes a URI whose
// host the reader refuses, so both hold one rule.
QString _requiredHost(const Json &object, const char *key)
{
    const QString host = _requiredString(object, key);
    ProfileUri uri;
    uri.scheme = QStringLiteral("https");
    uri.hasAuthority = true;
    uri.host = host;
    try {
        // Writes the host into a URI and reads it back; a value that returns changed, or not at
        // all, is refused. The comparison uses lower case, but the host is returned in its
        // original spelling. A parse error falls through to the shared throw.
        if (ProfileUri::parse(uri.toString()).host == host.toLower())
            return host;
    } catch (const ProfileUriParseError &) {
    }
    throw VpnClientException(kInvalidResponse, QStringLiteral("Invalid VPN configuration address: ") + QLatin1String(key));
}

QString fragmentOf(const QString &label)
{
    const QString trimmed = label.trimmed();
    return profile_uri_encoding::encodeFragment(trimmed.isEmpty() ? QStringLiteral("Tovra") : trimmed);
}

// User info and fragment are encoded here before they are stored, while host and query pairs are
// handed over as they are, so callers pass plain text for all of them.
QString write(const QString &scheme, const QString &userInfo, const QString &host, int port,
              const QList<QPair<QString, QString>> &query, const QString &label)
{
    ProfileUri uri;
    uri.scheme = scheme;
    uri.hasAuthority = true;
    uri.userInfo = profile_uri_encoding::encodeUserInfo(userInfo);
    uri.host = host;
    uri.port = port;
    uri.hasQuery = true;
    uri.query = query;
    uri.fragment = fragmentOf(label);
    return uri.toString();
}

QString orDefault(const QString &value, const char *fallback)
{
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

} // namespace

// The protocol must match exactly, including its case.
QString XrayProfileUriBuilder::build(const QString &protocol, const Json &configuration, const QString &label)
{
    if (protocol == QLatin1String("VLESS_REALITY"))
        return _buildVlessReality(configuration, label);
    if (protocol == QLatin1String("HYSTERIA2"))
        return _buildHysteria2(configuration, label);
    throw VpnClientException(QStringLiteral("VPN_CLIENT_PROTOCOL_NOT_READY"),
                             QStringLiteral("The selected protocol is not wired to the Xray runtime"));
}

QString XrayProfileUriBuilder::_buildVlessReality(const Json &configuration, const QString &label)
{
    const QString address = _requiredHost(configuration, "address");
    const int port = _requiredPort(configuration, "port");
    const QString userUuid = _requiredString(configuration, "userUuid");
    const QString serverName = _requiredString(configuration, "serverName");
    const QString fingerprint = _requiredString(configuration, "clientFingerprint");
    // realityPassword wins when both fields are filled; either one ends up as "pbk".
    const QString realityKey = _firstNonEmpty(configuration, {"realityPassword", "realityPublicKey"});
    if (realityKey.isEmpty()) {
        throw VpnClientException(kInvalidResponse, QStringLiteral("VLESS Reality key is missing"));
    }
    // Required fields were checked above, so only the optional ones need a default. "security" is
    // fixed, since this writer handles nothing but REALITY.
    QList<QPair<QString, QString>> query{
        {QStringLiteral("encryption"), orDefault(_string(configuration, "encryption"), "none")},
        {QStringLiteral("security"), QStringLiteral("reality")},
        {QStringLiteral("type"), orDefault(_string(configuration, "network"), "tcp")},
        {QStringLiteral("flow"), orDefault(_string(configuration, "flow"), "xtls-rprx-vision")},
        {QStringLiteral("sni"), serverName},
        {QStringLiteral("fp"), fingerprint},
        {QStringLiteral("pbk"), realityKey},
    };
    // The short id is optional, and "sid" is left out altogether when there is none.
    const QString shortId = _string(configuration, "shortId");
    if (!shortId.isEmpty()) {
        query.append({QStringLiteral("sid"), shortId});
    }
    return write(QStringLiteral("vless"), userUuid, address, port, query, label);
}

QString XrayProfileUriBuilder::_buildHysteria2(const Json &configuration, const QString &label)
{
    const HostPort server = _parseHostPort(_requiredString(configuration, "server"));
    const QString auth = _requiredString(configuration, "auth");
    const Json &tls = _requiredMap(configuration, "tls");
    const QString sni = _requiredString(tls, "sni");
    const auto insecure = tls.find("insecure");
    // Only a JSON true switches this on; the string "true" or the number 1 is written as "0",
    // which keeps certificate checking on.
    const bool isInsecure = insecure != tls.end() && insecure->is_boolean() && insecure->get<bool>();
    return write(QStringLiteral("hysteria2"), auth, server.host, server.port,
                 {{QStringLiteral("sni"), sni}, {QStringLiteral("insecure"), isInsecure ? QStringLiteral("1") : QStringLiteral("0")}},
                 label);
}

// Checks go from general to specific: URI syntax, scheme, endpoint, then the fields of the
// protocol. The scheme decides the kind, and the kind decides which query values are read.
XrayProfile XrayProfile::read(const QString &profileUri)
{
    const QString kInvalid = QStringLiteral("VPN_WINDOWS_PROFILE_INVALID");
    ProfileUri uri;
    try {
        uri = ProfileUri::parse(profileUri.trimmed());
    } catch (const ProfileUriParseError &error) {
        throw VpnClientException(kInvalid, QStringLiteral("The Windows tunnel profile is not a valid URI"),
                                 QString::fromUtf8(error.what()));
    }
    const QString scheme = uri.scheme.toLower();
    XrayProfile profile;
    if (scheme == QLatin1String("vless")) {
        profile.kind = Kind::vless;
    } else if (scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy2")) {
        profile.kind = Kind::hysteria2;
    } else {
        throw VpnClientException(QStringLiteral("VPN_WINDOWS_PROFILE_UNSUPPORTED"),
                                 uri.scheme + QStringLiteral(" is not supported by the Windows tunnel runtime"));
    }
    // _requireHostAndPort
    if (uri.host.trimmed().isEmpty() || !uri.port || *uri.port <= 0) {
        // Unlike the backend's Hysteria2 endpoint, a profile gets no default port.
        throw VpnClientException(kInvalid, QStringLiteral("The Windows tunnel profile has no valid server endpoint"));
    }
    profile.host = uri.host.trimmed();
    profile.port = *uri.port;
    profile.credential = uri.decodedUserInfo().trimmed();

    // A blank parameter counts as missing, so "sni=" takes the fallback just as an absent "sni"
    // does.
    const auto query = [&uri](const char *name, const QString &fallback = {}) {
        const QString value = uri.queryValue(QLatin1String(name)).value_or(QString()).trimmed();
        return value.isEmpty() ? fallback : value;
    };
    if (profile.kind == Kind::vless) {
        profile.publicKey = query("pbk");
        profile.serverName = query("sni");
        if (profile.credential.isEmpty() || profile.publicKey.isEmpty() || profile.serverName.isEmpty()) {
            throw VpnClientException(kInvalid, QStringLiteral("The VLESS Reality profile is incomplete"));
        }
        // Flow and short id may stay empty; only the three values checked above are required.
        profile.flow = query("flow");
        profile.fingerprint = query("fp", QStringLiteral("firefox")).toLower();
        profile.shortId = query("sid");
    } else {
        if (profile.credential.isEmpty()) {
            throw VpnClientException(kInvalid,
                                     QStringLiteral("The Hysteria2 profile does not contain authentication data"));
        }
        // A Hysteria2 profile without "sni" is still complete, because the host stands in as the
        // server name.
        profile.serverName = query("sni", profile.host);
        const QString insecure = query("insecure");
        // "1" and "true" in any letter case switch it on; other text, such as "yes", leaves it
        // off.
        profile.insecure = insecure == QLatin1String("1") || insecure.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    }
    return profile;
}

} // namespace tovra
