/*
 * Turns one item of the backend's catalogue into a VpnServer and answers from its fields what the
 * server is called, whether it can be used and which load to show. fromBackendJson does the
 * cleaning: it trims the texts, upper-cases the status, fills the Russian and English names and
 * bounds the load, and the later tests compare against that form. The lookup tables translate the
 * countries and cities they know and pass others through. A load figure reaches the label only
 * after the freshness test, which takes its time from the shared Scheduler. English labels go
 * through the current app language when they are asked for.
 */
#include "core/servers/vpn_server.h"

#include "app/app_strings.h"
#include "core/api/json_fields.h"
#include "engine/async/scheduler.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// A heartbeat later than the caller's time still counts up to this much, so a local clock running
// a little behind the sender's does not make a load look stale.
constexpr qint64 kHeartbeatMaxAheadMs = 30 * 1000;
constexpr qint64 kHeartbeatMaxAgeMs = 90 * 1000;

QString lower(const QString &text)
{
    return text.trimmed().toLower();
}

// An unknown country comes back as given: "Japan" stays "Japan", and "Germany" needs no entry of
// its own. Empty stays empty, which fromBackendJson uses as the sign to fall back to the item's
// name.
QString countryEnFor(const QString &country)
{
    const QString key = lower(country);
    if (key == u"sg") {
        return QStringLiteral("Singapore");
    }
    if (key == u"nl") {
        return QStringLiteral("Netherlands");
    }
    if (key == u"tr" || key == u"türkiye") {
        return QStringLiteral("Turkey");
    }
    if (key == u"de") {
        return QStringLiteral("Germany");
    }
    if (key == u"fr") {
        return QStringLiteral("France");
    }
    if (key == u"pl") {
        return QStringLiteral("Poland");
    }
    if (key == u"us") {
        return QStringLiteral("United States");
    }
    return country;
}

// Takes codes as well as English names, because it is given the raw field and not the result of
// countryEnFor. An unknown country keeps its own spelling, so a Russian name can end up in Latin
// letters.
QString countryRuFor(const QString &country)
{
    const QString key = lower(country);
    if (key == u"nl" || key == u"netherlands" || key == u"the netherlands") {
        return QStringLiteral("Нидерланды");
    }
    if (key == u"de" || key == u"germany") {
        return QStringLiteral("Германия");
    }
    if (key == u"fr" || key == u"france") {
        return QStringLiteral("Франция");
    }
    if (key == u"pl" || key == u"poland") {
        return QStringLiteral("Польша");
    }
    if (key == u"us" || key == u"usa" || key == u"united states") {
        return QStringLiteral("США");
    }
    if (key == u"sg" || key == u"singapore") {
        return QStringLiteral("Сингапур");
    }
    if (key == u"tr" || key == u"turkey" || key == u"türkiye") {
        return QStringLiteral("Турция");
    }
    return country.trimmed();
}

QString cityRuFor(const QString &city)
{
    const QString key = lower(city);
    if (key == u"amsterdam") {
        return QStringLiteral("Амстердам");
    }
    if (key == u"frankfurt") {
        return QStringLiteral("Франкфурт");
    }
    if (key == u"paris") {
        return QStringLiteral("Париж");
    }
    if (key == u"warsaw") {
        return QStringLiteral("Варшава");
    }
    if (key == u"atlanta") {
        return QStringLiteral("Атланта");
    }
    if (key == u"singapore") {
        return QStringLiteral("Сингапур");
    }
    // "ıstanbul" is how a dotless capital I lower-cases.
    if (key == u"istanbul" || key == u"istanbul, turkey" || key == u"istanbul, türkiye" || key == u"ıstanbul") {
        return QStringLiteral("Стамбул");
    }
    return city.trimmed();
}

} // namespace

VpnServer VpnServer::fromBackendJson(const Json &item, std::optional<QString> directFallbackServerId)
{
    VpnServer server;
    server.id = json_fields::trimmedText(item, "id");
    if (server.id.isEmpty()) {
        // The id is the one field without a fallback; an item lacking the others still gives a
        // server.
        throw ServerCatalogFormatException("Missing server field: id");
    }
    const QString country = json_fields::trimmedText(item, "country");
    const QString city = json_fields::trimmedText(item, "city");
    const QString name = json_fields::trimmedText(item, "name");

    server.countryEn = countryEnFor(country);
    // countryEn is empty only when the item has no country, so the item's own name counts only
    // then. With country "de" and name "Node 7" the server is called "Germany".
    QString baseName = !server.countryEn.isEmpty() ? server.countryEn : name;
    if (baseName.isEmpty()) {
        QStringList parts;
        for (const QString &part : {city, country}) {
            if (!part.isEmpty()) {
                parts.append(part);
            }
        }
        baseName = parts.join(QStringLiteral(" · "));
    }
    server.nameEn = baseName.isEmpty() ? QStringLiteral("Tovra server") : baseName;

    const QString russianCountry = countryRuFor(country);
    // Falls from the Russian country to the English base name and then to a fixed text, so nameRu
    // is never empty. Country "de" gives "Германия"; no country but name "Node 7" gives "Node 7".
    server.nameRu = !russianCountry.isEmpty() ? russianCountry
                    : !baseName.isEmpty()     ? baseName
                                              : QStringLiteral("Сервер Tovra");
    server.countryRu = !russianCountry.isEmpty() ? russianCountry : country;
    const QString russianCity = cityRuFor(city);
    server.cityRu = !russianCity.isEmpty() ? russianCity : city;
    server.cityEn = city;

    // isOnline and isMaintenance compare exactly, so the status must be upper case from here on: "
    // online " is stored as "ONLINE".
    server.status = json_fields::trimmedText(item, "status").toUpper();

    const std::optional<double> load = json_fields::finiteNumber(item, "loadPercent");
    if (load) {
        // The fraction is cut and the result bounded, while hasLoad judges the raw figure. 99.7 is
        // stored as 99 and usable; 140 is stored as 100 but leaves hasLoad false, so it is neither
        // written by toJson nor shown as a load.
        server.loadPercent = int(std::clamp(std::trunc(*load), 0.0, 100.0));
        server.hasLoad = *load >= 0 && *load <= 100;
    }
    server.dns = json_fields::trimmedText(item, "dns");
    server.lastHeartbeatAt = json_fields::instant(item, "lastHeartbeatAt");
    server.directFallbackServerId = std::move(directFallbackServerId);
    return server;
}

Json VpnServer::toJson() const
{
    Json json = {{"id", id.toStdString()},
                 {"nameRu", nameRu.toStdString()},
                 {"nameEn", nameEn.toStdString()},
                 {"countryRu", countryRu.toStdString()},
                 {"countryEn", countryEn.toStdString()},
                 {"cityRu", cityRu.toStdString()},
                 {"cityEn", cityEn.toStdString()},
                 {"pingMs", 0},
                 {"status", status.toStdString()}};
    // Without a usable load the key is left out, so a reader can tell "no figure" from a load of
    // 0.
    if (hasLoad) {
        json["loadPercent"] = loadPercent;
    }
    if (lastHeartbeatAt) {
        json["lastHeartbeatAt"] = json_fields::isoUtc(*lastHeartbeatAt).toStdString();
    }
    return json;
}

bool VpnServer::isCascadeId(const QString &id)
{
    return id.startsWith(QLatin1String("node_cascade_"));
}

bool VpnServer::isOnline() const
{
    return status == QLatin1String("ONLINE");
}

bool VpnServer::isMaintenance() const
{
    return status == QLatin1String("MAINTENANCE");
}

// Works from countryEn, where countryEnFor has already turned "tr" into "Turkey". Spellings that
// it passes through, such as "USA" or "ru", are caught by the extra forms here.
QString VpnServer::countryCode() const
{
    const QString key = lower(countryEn);
    if (key == u"sg" || key == u"singapore") {
        return QStringLiteral("SG");
    }
    if (key == u"nl" || key == u"netherlands" || key == u"the netherlands") {
        return QStringLiteral("NL");
    }
    if (key == u"de" || key == u"germany") {
        return QStringLiteral("DE");
    }
    if (key == u"pl" || key == u"poland") {
        return QStringLiteral("PL");
    }
    if (key == u"tr" || key == u"turkey" || key == u"türkiye") {
        return QStringLiteral("TR");
    }
    if (key == u"us" || key == u"usa" || key == u"united states") {
        return QStringLiteral("US");
    }
    if (key == u"fr" || key == u"france") {
        return QStringLiteral("FR");
    }
    if (key == u"ru" || key == u"russia") {
        return QStringLiteral("RU");
    }
    return {};
}

bool VpnServer::hasFreshTrafficLoadAt(const QDateTime &utcTime) const
{
    if (!isOnline() || !lastHeartbeatAt || !hasLoad) {
        return false;
    }
    // Positive when the heartbeat is later than utcTime, negative when it is older. A heartbeat at
    // 12:00:00 is fresh from 11:59:30 (ahead 30000) to 12:01:30 (ahead -90000), both ends
    // included.
    const qint64 ahead = utcTime.toUTC().msecsTo(lastHeartbeatAt->toUTC());
    return ahead <= kHeartbeatMaxAheadMs && ahead >= -kHeartbeatMaxAgeMs;
}

bool VpnServer::hasFreshTrafficLoad() const
{
    return hasFreshTrafficLoadAt(Scheduler::instance().utcNow());
}

bool VpnServer::supportsProtocol(const QString &protocol) const
{
    if (!isCascade()) {
        return true;
    }
    return protocol.trimmed().toUpper() == QLatin1String("VLESS_REALITY");
}

bool VpnServer::canConnectWith(const QString &protocol) const
{
    // An offline server still counts when it has a direct fallback, but the protocol must suit
    // this server itself: an offline cascade with a fallback refuses anything except
    // VLESS_REALITY.
    return supportsProtocol(protocol) && (isOnline() || directFallbackServerId.has_value());
}

// nameEn is compared in its translated form, so whether a stored English name matches depends on
// the language in force now; the id and the country names do not. Several servers of one country
// can match the same value.
bool VpnServer::matchesSelectedValue(const QString &value) const
{
    const QString v = value.trimmed().toLower();
    return v == id.toLower() || v == nameRu.toLower() || v == translateCurrentAppString(nameEn).toLower()
           || (id == QLatin1String("node_cascade_sg") && v == QLatin1String("node_sg_vless_1"))
           || v == countryRu.toLower() || v == countryEn.toLower();
}

QString VpnServer::name(bool isRu) const
{
    return isRu ? nameRu : translateCurrentAppString(nameEn);
}

QString VpnServer::cityLabel(bool isRu) const
{
    return (isRu ? cityRu : cityEn).trimmed();
}

QString VpnServer::trafficLoadLabel(bool isRu) const
{
    // Must come before the online test: a server in maintenance is not online either and would be
    // labelled offline.
    if (isMaintenance()) {
        return isRu ? QStringLiteral("Обслуживание") : translateCurrentAppString(QStringLiteral("Maintenance"));
    }
    if (!isOnline()) {
        return isRu ? QStringLiteral("Недоступен") : translateCurrentAppString(QStringLiteral("Offline"));
    }
    if (!hasFreshTrafficLoad()) {
        return isRu ? QStringLiteral("Нагрузка: нет данных") : translateCurrentAppString(QStringLiteral("Load: no data"));
    }
    // The stored load is cut to whole percent, so 0.6 arrives here as 0; "<1" covers both that and
    // a true zero.
    const QString value = loadPercent == 0 ? QStringLiteral("<1") : QString::number(loadPercent);
    return isRu ? QStringLiteral("Нагрузка ") + value + QLatin1Char('%')
                : translateCurrentAppString(QStringLiteral("Load")) + QLatin1Char(' ') + value + QLatin1Char('%');
}

} // namespace tovra
