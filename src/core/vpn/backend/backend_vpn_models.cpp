/*
 * Turns the VPN backend's JSON replies into typed results, refusing a reply that breaks the
 * expected shape with VPN_BACKEND_RESPONSE_INVALID. The fromJson functions are strict and also
 * check fields they do not keep. BackendVpnHeldSession::readFrom is the lenient counterpart: it
 * takes the usable ids out of a reply and falls back on the request for protocol and server.
 * Protocol names are compared in upper case and configuration types in lower case throughout.
 */
#include "core/vpn/backend/backend_vpn_models.h"

#include "core/api/json_fields.h"
#include "core/vpn/model/vpn_connection_types.h"

#include <vector>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void invalid(const QString &message)
{
    throw VpnClientException(QStringLiteral("VPN_BACKEND_RESPONSE_INVALID"), message);
}

// A value that trims to nothing counts as missing, so callers get a non-empty, trimmed text.
QString requiredString(const Json &object, const char *key)
{
    QString value = json_fields::trimmedText(object, key);
    if (value.isEmpty()) {
        invalid(QStringLiteral("Missing backend VPN field: ") + QLatin1String(key));
    }
    return value;
}

std::optional<QString> nullableString(const Json &object, const char *key)
{
    QString value = json_fields::trimmedText(object, key);
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return value;
}

// The failure callback throws, so no reference is returned for a missing object. The result refers
// into the caller's document and must not outlive it.
const Json &requiredMap(const Json &object, const char *key)
{
    return json_fields::requiredObject(object, key, [](const char *name) {
        invalid(QStringLiteral("Missing backend VPN object: ") + QLatin1String(name));
    });
}

// A session that is not an object is treated as none, but an object lacking a required field still
// throws out of BackendVpnSession::fromJson.
std::optional<BackendVpnSession> optionalSession(const Json &reply)
{
    const Json *value = json_fields::value(reply, "session");
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return BackendVpnSession::fromJson(*value);
}

// The configuration "type" each protocol must come with.
QString configurationTypeFor(const QString &protocol)
{
    // The names match exactly, so callers pass upper case. The empty result for an unknown name
    // doubles as the test for a supported protocol in isProvisionedProtocol.
    if (protocol == QLatin1String("VLESS_REALITY")) {
        return QStringLiteral("vless_reality");
    }
    if (protocol == QLatin1String("HYSTERIA2")) {
        return QStringLiteral("hysteria2");
    }
    if (protocol == QLatin1String("WIREGUARD")) {
        return QStringLiteral("wireguard");
    }
    if (protocol == QLatin1String("AMNEZIAWG")) {
        return QStringLiteral("amneziawg");
    }
    return {};
}

int parseProtocolVersion(const Json &reply, const Json &configuration)
{
    // The version may stand in any of these three places, and those present must agree: 3 in the
    // reply alone gives 3, while 3 there and 2 in the configuration is refused.
    const Json *candidates[] = {json_fields::value(reply, "protocolVersion"),
                                json_fields::value(configuration, "protocolVersion"),
                                json_fields::value(configuration, "protocol_version")};
    std::vector<qint64> values;
    for (const Json *candidate : candidates) {
        if (!candidate) {
            continue;
        }
        const std::optional<qint64> value = json_fields::wholeNumberOf(*candidate);
        if (!value) {
            invalid(QStringLiteral("Backend AmneziaWG protocolVersion is invalid"));
        }
        values.push_back(*value);
    }
    if (values.empty()) {
        invalid(QStringLiteral("Backend AmneziaWG protocolVersion is missing"));
    }
    for (qint64 value : values) {
        if (value != values.front()) {
            invalid(QStringLiteral("Backend AmneziaWG protocolVersion fields disagree"));
        }
    }
    // This runs before the narrowing to int, so the cast only ever sees 2 or 3.
    if (values.front() != 2 && values.front() != 3) {
        invalid(QStringLiteral("Backend returned an unsupported AmneziaWG protocol version"));
    }
    return int(values.front());
}

std::optional<QSet<QString>> optionalProtocolSet(const Json &reply, const char *key)
{
    // A null list is as wrong as any other non-list.
    const Json *value = json_fields::member(reply, key);
    // An absent list stays distinct from an empty one: isActiveForProtocol answers nullopt for the
    // first and false for the second.
    if (!value) {
        return std::nullopt;
    }
    const QString failure = QStringLiteral("Invalid backend VPN protocol list: ") + QLatin1String(key);
    if (!value->is_array()) {
        invalid(failure);
    }
    QSet<QString> protocols;
    for (const Json &element : *value) {
        if (!element.is_string()) {
            invalid(failure);
        }
        const QString name = json_fields::trimmedTextOf(element);
        if (name.isEmpty()) {
            invalid(failure);
        }
        // Upper case matches the lookup in isActiveForProtocol; "wireguard" and "WIREGUARD" become
        // one entry.
        protocols.insert(name.toUpper());
    }
    return protocols;
}

bool isProvisionedProtocol(const QString &protocol)
{
    return !configurationTypeFor(protocol).isEmpty();
}

// An id fit to be stored and sent back: a JSON string, trimmed, short, printable.
std::optional<QString> heldId(const Json &object, const char *key)
{
    constexpr qsizetype kLongestId = 256;
    const Json *value = json_fields::value(object, key);
    // Bounds the raw bytes before any conversion, at 256 * 4 = 1024. UTF-8 takes at most 3 bytes
    // per UTF-16 unit, so an untrimmed text of 256 units (768 bytes at most) still gets through to
    // the exact check below.
    if (!value || !value->is_string() || value->get_ref<const std::string &>().size() > size_t(kLongestId) * 4) {
        return std::nullopt;
    }
    const QString text = json_fields::trimmedTextOf(*value);
    if (text.isEmpty() || text.size() > kLongestId) {
        return std::nullopt;
    }
    // Inner spaces pass, control characters do not. The test goes by UTF-16 unit, and surrogates
    // are not printable, so characters outside the basic plane are refused too.
    for (const QChar c : text) {
        if (!c.isPrint()) {
            return std::nullopt;
        }
    }
    return text;
}

std::optional<QString> nonEmpty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

BackendVpnHeldSession BackendVpnHeldSession::readFrom(const Json &reply, const QString &requestedProtocol,
                                                      const QString &requestedServerId)
{
    // Static, so that the references below can bind to it without copying or dangling when an
    // object is absent.
    static const Json kNone = Json::object();
    const Json *session = json_fields::value(reply, "session");
    const Json *server = json_fields::value(reply, "server");
    const Json &sessionObject = session && session->is_object() ? *session : kNone;
    const Json &serverObject = server && server->is_object() ? *server : kNone;

    BackendVpnHeldSession held;
    const QString replied = heldId(reply, "protocol").value_or(QString()).toUpper();
    const QString requested = requestedProtocol.trimmed().toUpper();
    // The reply wins over the request, but only with a supported protocol: a replied "foo" and a
    // requested " wireguard " give WIREGUARD. If neither is supported, the field keeps its
    // default.
    if (isProvisionedProtocol(replied)) {
        held.protocol = replied;
    } else if (isProvisionedProtocol(requested)) {
        held.protocol = requested;
    }
    // The session's server id comes first, then the server object's, then the requested one, which
    // is only trimmed and does not pass through heldId.
    held.serverId = heldId(sessionObject, "serverId");
    if (!held.serverId) {
        held.serverId = heldId(serverObject, "serverId");
    }
    if (!held.serverId) {
        held.serverId = nonEmpty(requestedServerId.trimmed());
    }
    held.sessionId = heldId(sessionObject, "sessionId");
    held.allocationId = heldId(reply, "allocationId");
    return held;
}

BackendVpnSession BackendVpnSession::fromJson(const Json &json)
{
    BackendVpnSession session;
    session.sessionId = requiredString(json, "sessionId");
    session.serverId = requiredString(json, "serverId");
    // Protocol and status must be present, though the session does not keep them.
    requiredString(json, "protocol");
    requiredString(json, "status");
    return session;
}

BackendVpnServerProfile BackendVpnServerProfile::fromJson(const Json &json)
{
    // The port is checked but not stored; 0 and 65536 are both refused.
    const qint64 port = json_fields::looseInteger(json, "port");
    if (port < 1 || port > 65535) {
        invalid(QStringLiteral("Backend VPN profile has an invalid port"));
    }
    requiredString(json, "profileId");
    BackendVpnServerProfile profile;
    profile.serverId = requiredString(json, "serverId");
    requiredString(json, "endpoint");
    requiredString(json, "transport");
    return profile;
}

BackendVpnConnectResult BackendVpnConnectResult::fromJson(const Json &json)
{
    const Json &configuration = requiredMap(json, "configuration");
    const QString protocol = requiredString(json, "protocol").toUpper();
    const QString type = requiredString(configuration, "type").toLower();

    BackendVpnConnectResult result;
    // Only this protocol carries a version; for the others the result keeps its default.
    if (protocol == QLatin1String("AMNEZIAWG")) {
        result._protocolVersion = parseProtocolVersion(json, configuration);
    }
    const QString expectedType = configurationTypeFor(protocol);
    // Both sides are normalised by now, so "Hysteria2" with type "HYSTERIA2" passes, while
    // WIREGUARD with type "amneziawg" is refused.
    if (expectedType.isEmpty() || type != expectedType) {
        invalid(QStringLiteral("Backend VPN protocol/configuration mismatch: ") + protocol);
    }
    result._session = optionalSession(json);
    result._allocationId = nullableString(json, "allocationId");
    // The two wire protocols are identified by their session and the other two by their
    // allocation, so each kind must bring its own id; the other one stays optional.
    const bool wire = protocol == QLatin1String("WIREGUARD") || protocol == QLatin1String("AMNEZIAWG");
    if (wire && !result._session) {
        invalid(QStringLiteral("Backend wire VPN session is missing"));
    }
    if (!wire && !result._allocationId) {
        invalid(QStringLiteral("Backend VPN allocation is missing"));
    }
    requiredString(json, "requestedProtocol");
    result._server = BackendVpnServerProfile::fromJson(requiredMap(json, "server"));
    result._protocol = protocol;
    // Copies the configuration, which so far is a reference into the reply, so the result can
    // outlive it. Copies of the result share this one immutable object.
    result._configuration = std::make_shared<const Json>(configuration);
    return result;
}

BackendVpnDisconnectResult BackendVpnDisconnectResult::fromJson(const Json &json)
{
    requiredString(json, "protocol");
    // A missing flag counts as not disconnected and ends in the throw below, so a returned result
    // always has disconnected set.
    const bool disconnected = json_fields::boolean(json, "disconnected").value_or(false);
    // Called for its checks alone: a session object with missing fields fails the whole reply.
    optionalSession(json);
    nullableString(json, "allocationId");
    BackendVpnDisconnectResult result;
    result.disconnected = disconnected;
    if (!result.disconnected) {
        invalid(QStringLiteral("Backend did not confirm VPN disconnection"));
    }
    return result;
}

BackendVpnStatus BackendVpnStatus::fromJson(const Json &json)
{
    // The session is validated and then dropped; only the two lists are kept.
    optionalSession(json);
    BackendVpnStatus status;
    status.authorizedProtocols = optionalProtocolSet(json, "authorizedProtocols");
    status.connectedProtocols = optionalProtocolSet(json, "connectedProtocols");
    return status;
}

// VLESS_REALITY is looked up among the authorized protocols, every other name among the connected
// ones. Without the consulted list the answer is nullopt, meaning unknown rather than inactive,
// even if the other list names the protocol.
std::optional<bool> BackendVpnStatus::isActiveForProtocol(const QString &protocol) const
{
    const QString name = protocol.trimmed().toUpper();
    const std::optional<QSet<QString>> &consulted =
        name == QLatin1String("VLESS_REALITY") ? authorizedProtocols : connectedProtocols;
    if (!consulted) {
        return std::nullopt;
    }
    return consulted->contains(name);
}

} // namespace tovra
