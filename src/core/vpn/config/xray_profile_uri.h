#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace tovra {

// Writes the server profile URI of a VLESS + REALITY or Hysteria2 session from the
// configuration object of the backend's connect reply.
class XrayProfileUriBuilder {
public:
    // `protocol` is the connect reply's protocol ("VLESS_REALITY", "HYSTERIA2").
    // Throws VpnClientException: "VPN_CLIENT_PROTOCOL_NOT_READY" for another protocol,
    // "VPN_BACKEND_RESPONSE_INVALID" for an unusable configuration.
    static QString build(const QString &protocol, const nlohmann::ordered_json &configuration, const QString &label);

private:
    static QString _buildVlessReality(const nlohmann::ordered_json &configuration, const QString &label);
    static QString _buildHysteria2(const nlohmann::ordered_json &configuration, const QString &label);
};

// What the engine configuration needs of a profile URI.
struct XrayProfile {
    enum class Kind { vless, hysteria2 };

    Kind kind = Kind::vless;
    QString host;
    int port = 0;
    // VLESS: the user id; Hysteria2: the password.
    QString credential;
    // VLESS only.
    QString flow;
    QString fingerprint;
    QString publicKey;
    QString shortId;
    // The "sni" parameter; for Hysteria2 the host when it is missing.
    QString serverName;
    // Hysteria2 only.
    bool insecure = false;

    // Throws VpnClientException "VPN_WINDOWS_PROFILE_INVALID" / "VPN_WINDOWS_PROFILE_UNSUPPORTED".
    static XrayProfile read(const QString &profileUri);
};

} // namespace tovra
