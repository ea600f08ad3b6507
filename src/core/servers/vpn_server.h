#pragma once

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace tovra {

// A catalogue item that cannot be used ("Missing server field: id").
class ServerCatalogFormatException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One server of the backend's catalogue, named after its country in Russian and
// English. A cascade server (id "node_cascade_...") reaches the internet through a
// second node; its direct fallback is the country's direct node.
struct VpnServer {
    QString id;
    QString nameRu;
    QString nameEn;
    QString countryRu;
    QString countryEn;
    QString cityRu;
    QString cityEn;
    // Upper case: "ONLINE", "MAINTENANCE" or whatever the backend sends.
    QString status;
    int loadPercent = 0; // 0..100
    QString dns;
    int pingMs = 0;
    std::optional<QDateTime> lastHeartbeatAt; // UTC
    bool hasLoad = false;                     // the backend sent a usable load figure
    std::optional<QString> directFallbackServerId;

    // Throws ServerCatalogFormatException when the item has no id.
    static VpnServer fromBackendJson(const nlohmann::ordered_json &item,
                                     std::optional<QString> directFallbackServerId = std::nullopt);
    nlohmann::ordered_json toJson() const;

    static bool isCascadeId(const QString &id);

    bool isOnline() const;
    bool isMaintenance() const;
    bool isCascade() const { return isCascadeId(id); }
    // "SG", "NL", "DE", "PL", "TR", "US", "FR", "RU", or empty.
    QString countryCode() const;
    // Online, with a load and a heartbeat from 90 s before to 30 s after `utcTime`.
    bool hasFreshTrafficLoadAt(const QDateTime &utcTime) const;
    // The same at the scheduler's present.
    bool hasFreshTrafficLoad() const;
    // A cascade carries VLESS + REALITY only.
    bool supportsProtocol(const QString &protocol) const;
    bool canConnectWith(const QString &protocol) const;
    // The stored selection (an id, a name or a country, any case) names this server.
    bool matchesSelectedValue(const QString &value) const;

    // The display name: Russian, or the English name in the current language.
    QString name(bool isRu) const;
    QString cityLabel(bool isRu) const;
    QString trafficLoadLabel(bool isRu) const;

    bool operator==(const VpnServer &) const = default;
};

} // namespace tovra
