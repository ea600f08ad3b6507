#pragma once

// Checked values of the backend's VPN replies. Every reader throws
// VpnClientException "VPN_BACKEND_RESPONSE_INVALID" on the first field that the
// tunnel could not be built from, so no half-read value ever escapes.

#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace tovra {

// The protocols as the backend names them; "AUTO" is the client's own choice, which
// the provision record keeps when no reply told the protocol.
inline const QString kProtocolAuto = QStringLiteral("AUTO");
inline const QString kProtocolVlessReality = QStringLiteral("VLESS_REALITY");
inline const QString kProtocolHysteria2 = QStringLiteral("HYSTERIA2");
inline const QString kProtocolWireGuard = QStringLiteral("WIREGUARD");
inline const QString kProtocolAmneziaWg = QStringLiteral("AMNEZIAWG");

// A session the backend allocated on one server.
struct BackendVpnSession {
    QString sessionId;
    QString serverId;

    // Requires "sessionId", "serverId", "protocol" and "status".
    static BackendVpnSession fromJson(const nlohmann::ordered_json &json);

    bool operator==(const BackendVpnSession &) const = default;
};

// The server a connect provisioned; only its id is kept.
struct BackendVpnServerProfile {
    QString serverId;

    // The port (1..65535) first, then "profileId", "serverId", "endpoint", "transport".
    static BackendVpnServerProfile fromJson(const nlohmann::ordered_json &json);

    bool operator==(const BackendVpnServerProfile &) const = default;
};

// A provisioned connection. The configuration holds the tunnel's credentials: it is
// handed to the tunnel builders only, and never logged or shown.
class BackendVpnConnectResult {
public:
    static BackendVpnConnectResult fromJson(const nlohmann::ordered_json &json);

    // Upper case: "VLESS_REALITY", "HYSTERIA2", "WIREGUARD" or "AMNEZIAWG".
    const QString &protocol() const { return _protocol; }
    const BackendVpnServerProfile &server() const { return _server; }
    const std::optional<BackendVpnSession> &session() const { return _session; }
    const std::optional<QString> &allocationId() const { return _allocationId; }
    // 2 or 3 for AmneziaWG, none for every other protocol.
    const std::optional<int> &protocolVersion() const { return _protocolVersion; }
    // The reply's configuration object as received.
    const nlohmann::ordered_json &configuration() const { return *_configuration; }

private:
    BackendVpnConnectResult() = default;

    QString _protocol;
    BackendVpnServerProfile _server;
    std::optional<BackendVpnSession> _session;
    std::optional<QString> _allocationId;
    std::optional<int> _protocolVersion;
    std::shared_ptr<const nlohmann::ordered_json> _configuration;
};

// What a connect reply that the client refused still tells of the session the
// backend may hold for it, so that it can be released. Every id is a short
// printable text or none; the protocol is one of the four the backend provisions.
struct BackendVpnHeldSession {
    std::optional<QString> protocol;
    std::optional<QString> serverId;
    std::optional<QString> sessionId;
    std::optional<QString> allocationId;

    // Reads what it can and never fails: the reply's protocol, else the requested one
    // (none for "AUTO"); the session's server, else the profile's, else the requested.
    static BackendVpnHeldSession readFrom(const nlohmann::ordered_json &reply, const QString &requestedProtocol,
                                          const QString &requestedServerId);

    bool operator==(const BackendVpnHeldSession &) const = default;
};

struct BackendVpnDisconnectResult {
    bool disconnected = false;
    // The backend no longer knew the allocation (404): released, though no answer
    // confirmed a session.
    bool alreadyReleased = false;

    // Requires "protocol", a valid "session" when one is sent, and "disconnected": true.
    static BackendVpnDisconnectResult fromJson(const nlohmann::ordered_json &json);
};

// The account's VPN state as the backend sees it.
struct BackendVpnStatus {
    std::optional<QSet<QString>> authorizedProtocols;
    std::optional<QSet<QString>> connectedProtocols;

    static BackendVpnStatus fromJson(const nlohmann::ordered_json &json);

    // VLESS + REALITY is active when it is authorised, every other protocol when it
    // is connected; none when the backend did not send the list to consult.
    std::optional<bool> isActiveForProtocol(const QString &protocol) const;
};

} // namespace tovra
