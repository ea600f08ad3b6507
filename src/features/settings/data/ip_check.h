#pragma once

#include "engine/async/scheduler.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tovra {

// What an outside IP service reports of this computer's public address. Every
// text is checked and cleaned before it gets here; `ip` is never empty.
struct IpCheckResult {
    QString ip;
    QString country;
    QString city;
    QString provider;
    // The host name of the service that answered.
    QString source;

    bool operator==(const IpCheckResult &) const = default;
};

// The three services, asked in this order. Their addresses are build settings.
struct IpCheckServices {
    // A geolocation answer: "ip", "country_name" / "country", "city", "org" / "asn".
    QUrl geoIpJson;
    // A geolocation answer with a "success" flag and a "connection" object ("isp" / "org").
    QUrl geoIpWithConnection;
    // A bare echo of the address: "ip".
    QUrl plainIpEcho;

    static IpCheckServices builtIn();
    // Addresses that stand in for the built-in ones (the whole client against a
    // local backend); nullopt brings the built-in ones back.
    static void setBuiltInForTests(std::optional<IpCheckServices> services);
};

// No service gave a usable answer.
class IpCheckFailed : public std::runtime_error {
public:
    IpCheckFailed() : std::runtime_error("IP check failed") {}
};

// The first key whose value (text, number or boolean) is not blank, trimmed;
// else the empty text.
QString ipCheckReadString(const nlohmann::ordered_json &object, std::initializer_list<const char *> keys);
// "connection" → "isp", else "org"; the empty text when "connection" is no object.
QString ipCheckReadNestedString(const nlohmann::ordered_json &object);

// Each service's answer as a result, or nothing when it is not usable.
std::optional<IpCheckResult> readGeoIpJsonAnswer(const nlohmann::ordered_json &answer, const QString &source);
std::optional<IpCheckResult> readGeoIpWithConnectionAnswer(const nlohmann::ordered_json &answer, const QString &source);
std::optional<IpCheckResult> readPlainIpEchoAnswer(const nlohmann::ordered_json &answer, const QString &source);

// Only https addresses are asked; plain http only on loopback (the development backend).
bool isAllowedIpCheckAddress(const QUrl &url);

// One GET of a service, giving its JSON object answer, or nothing on any failure
// (connection, time-out, a status outside 200-299, a body that is not an object).
class IpLookupTransport {
public:
    virtual ~IpLookupTransport() = default;
    virtual QCoro::Task<std::optional<nlohmann::ordered_json>> getJsonObject(QUrl url, Milliseconds limit) = 0;
};

// Over the network: a client of its own per request, "Accept: application/json",
// no redirects, no cache, a body cut off past kMaxBodyBytes while it is read.
class NetworkIpLookupTransport final : public IpLookupTransport {
public:
    static constexpr qint64 kMaxBodyBytes = 64 * 1024;
    QCoro::Task<std::optional<nlohmann::ordered_json>> getJsonObject(QUrl url, Milliseconds limit) override;
};

// Asks the services one after another until one answers usably.
class IpCheckService {
public:
    static constexpr Milliseconds kRequestLimit{10000};

    explicit IpCheckService(IpCheckServices services = IpCheckServices::builtIn(),
                            std::shared_ptr<IpLookupTransport> transport = nullptr);

    // Throws IpCheckFailed when none did.
    QCoro::Task<IpCheckResult> fetch();

    const IpCheckServices &services() const { return _services; }

private:
    using Reader = std::optional<IpCheckResult> (*)(const nlohmann::ordered_json &, const QString &);
    QCoro::Task<std::optional<IpCheckResult>> _lookup(QUrl url, Reader reader);

    IpCheckServices _services;
    std::shared_ptr<IpLookupTransport> _transport;
};

} // namespace tovra
