/*
 * Converts a connect target to a JSON text and back for the settings store. Encoding writes the
 * required fields each time and the fallback fields only when they are set. Decoding throws on a
 * missing or mistyped required field, so a caller gets a complete target or an exception, which
 * VpnRecovery::adoptStored catches.
 */
#include "core/vpn/vpn_recovery_intent.h"

#include "platform/bounded_json.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

std::string toStd(const QString &text)
{
    return text.toStdString();
}

QString jsonText(const Json &value)
{
    if (!value.is_string()) {
        throw std::invalid_argument("not a text");
    }
    return QString::fromStdString(value.get<std::string>());
}

} // namespace

QString encodeVpnRecoveryIntent(const VpnConnectOptions &options)
{
    Json json = Json::object();
    json["serverId"] = toStd(options.serverId);
    json["serverName"] = toStd(options.serverName);
    json["protocol"] = toStd(options.protocol);
    // Starts as an array so that an empty list is written as [], not null, which decoding would
    // reject.
    Json dns = Json::array();
    for (const QString &entry : options.dnsServers) {
        dns.push_back(toStd(entry));
    }
    json["dnsServers"] = dns;
    if (options.directFallbackServerId) {
        json["directFallbackServerId"] = toStd(*options.directFallbackServerId);
    }
    if (options.isDirectFallback) {
        json["isDirectFallback"] = true;
    }
    return QString::fromStdString(json.dump());
}

VpnConnectOptions decodeVpnRecoveryIntent(const QString &text)
{
    const Json json = parseOutsideJson(text.toStdString());
    if (!json.is_object()) {
        throw std::invalid_argument("not an object");
    }
    VpnConnectOptions options;
    // at() throws on a missing key; the optional keys below are tested with contains() first,
    // because operator[] on a const object needs the key to exist.
    options.serverId = jsonText(json.at("serverId"));
    options.serverName = jsonText(json.at("serverName"));
    options.protocol = jsonText(json.at("protocol"));
    const Json &dns = json.at("dnsServers");
    if (!dns.is_array()) {
        throw std::invalid_argument("dnsServers is not a list");
    }
    for (const Json &entry : dns) {
        options.dnsServers.append(jsonText(entry));
    }
    if (json.contains("directFallbackServerId") && !json["directFallbackServerId"].is_null()) {
        options.directFallbackServerId = jsonText(json["directFallbackServerId"]);
    }
    // A missing or non-boolean flag reads as false and does not throw, unlike the texts.
    options.isDirectFallback = json.contains("isDirectFallback") && json["isDirectFallback"].is_boolean() &&
                               json["isDirectFallback"].get<bool>();
    options.splitTunnelPolicy = VpnSplitTunnelPolicy::disabled();
    return options;
}

} // namespace tovra
