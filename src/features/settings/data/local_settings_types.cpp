/*
 * Turns setting choices into the texts that are stored, shown or given to the VPN controller, and
 * turns cascade ids back into choices. The functions keep no state. For servers, cascadeCode
 * decides which values are cascades; vpnControllerValue builds on it, key builds on both, and
 * defaultServerCascadeFromId reverses the id. Loading compares stored texts exactly, so a changed
 * text makes an already saved choice fall back to its default.
 */
#include "features/settings/data/local_settings_types.h"

namespace tovra {

// The language code doubles as the storage format: languageFromText compares it with the stored
// text and takes an unmatched one as Russian.
QString storageText(LocalLanguage value)
{
    return languageCode(value);
}

QString storageText(LocalAppThemeMode value)
{
    return value == LocalAppThemeMode::light ? QStringLiteral("light") : QStringLiteral("dark");
}

QString storageText(LocalProtocol value)
{
    switch (value) {
    case LocalProtocol::wireGuard: return QStringLiteral("wireguard");
    case LocalProtocol::amneziaWg: return QStringLiteral("amneziawg");
    case LocalProtocol::vlessReality: return QStringLiteral("vless_reality");
    case LocalProtocol::hysteria: return QStringLiteral("hysteria");
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return QStringLiteral("vless_reality");
}

// dnsModeFromText searches these texts with case counted: "quad9" loads as quad9, while "Quad9"
// loads as automatic.
QString storageText(LocalDnsMode value)
{
    switch (value) {
    case LocalDnsMode::automatic: return QStringLiteral("automatic");
    case LocalDnsMode::cloudflare: return QStringLiteral("cloudflare");
    case LocalDnsMode::google: return QStringLiteral("google");
    case LocalDnsMode::yandex: return QStringLiteral("yandex");
    case LocalDnsMode::adguard: return QStringLiteral("adguard");
    case LocalDnsMode::quad9: return QStringLiteral("quad9");
    }
    return QStringLiteral("automatic");
}

QString storageText(LocalConnectionMode value)
{
    return value == LocalConnectionMode::resilientXhttpReality ? QStringLiteral("resilient_xhttp_reality")
                                                               : QStringLiteral("standard");
}

QString name(LocalDefaultServer value)
{
    switch (value) {
    case LocalDefaultServer::auto_: return QStringLiteral("auto");
    case LocalDefaultServer::netherlands: return QStringLiteral("netherlands");
    case LocalDefaultServer::germany: return QStringLiteral("germany");
    case LocalDefaultServer::france: return QStringLiteral("france");
    case LocalDefaultServer::poland: return QStringLiteral("poland");
    case LocalDefaultServer::usa: return QStringLiteral("usa");
    case LocalDefaultServer::singapore: return QStringLiteral("singapore");
    case LocalDefaultServer::cascadeSg: return QStringLiteral("cascadeSg");
    case LocalDefaultServer::cascadePl: return QStringLiteral("cascadePl");
    case LocalDefaultServer::cascadeDe: return QStringLiteral("cascadeDe");
    case LocalDefaultServer::cascadeTr: return QStringLiteral("cascadeTr");
    case LocalDefaultServer::cascadeUs: return QStringLiteral("cascadeUs");
    }
    return QStringLiteral("auto");
}

// Not only for display: vpnControllerValue returns this label for servers without a cascade code,
// so rewording one changes what is stored under "selected_server". Labels are not unique either:
// germany and cascadeDe share one, so a label alone cannot identify the choice.
QString labelRu(LocalDefaultServer value)
{
    switch (value) {
    case LocalDefaultServer::auto_: return QStringLiteral("Автовыбор");
    case LocalDefaultServer::netherlands: return QStringLiteral("Нидерланды");
    case LocalDefaultServer::germany:
    case LocalDefaultServer::cascadeDe: return QStringLiteral("Германия");
    case LocalDefaultServer::france: return QStringLiteral("Франция");
    case LocalDefaultServer::poland:
    case LocalDefaultServer::cascadePl: return QStringLiteral("Польша");
    case LocalDefaultServer::usa:
    case LocalDefaultServer::cascadeUs: return QStringLiteral("США");
    case LocalDefaultServer::singapore:
    case LocalDefaultServer::cascadeSg: return QStringLiteral("Сингапур");
    case LocalDefaultServer::cascadeTr: return QStringLiteral("Турция");
    }
    return QStringLiteral("Автовыбор");
}

QString labelEn(LocalDefaultServer value)
{
    switch (value) {
    case LocalDefaultServer::auto_: return QStringLiteral("Auto-select");
    case LocalDefaultServer::netherlands: return QStringLiteral("Netherlands");
    case LocalDefaultServer::germany:
    case LocalDefaultServer::cascadeDe: return QStringLiteral("Germany");
    case LocalDefaultServer::france: return QStringLiteral("France");
    case LocalDefaultServer::poland:
    case LocalDefaultServer::cascadePl: return QStringLiteral("Poland");
    case LocalDefaultServer::usa:
    case LocalDefaultServer::cascadeUs: return QStringLiteral("United States");
    case LocalDefaultServer::singapore:
    case LocalDefaultServer::cascadeSg: return QStringLiteral("Singapore");
    case LocalDefaultServer::cascadeTr: return QStringLiteral("Turkey");
    }
    return QStringLiteral("Auto-select");
}

// An empty result marks a value as no cascade. That includes singapore, and a new enumerator also
// lands there until it gets a case.
std::optional<QString> cascadeCode(LocalDefaultServer value)
{
    switch (value) {
    case LocalDefaultServer::cascadeSg: return QStringLiteral("sg");
    case LocalDefaultServer::cascadePl: return QStringLiteral("pl");
    case LocalDefaultServer::cascadeDe: return QStringLiteral("de");
    case LocalDefaultServer::cascadeTr: return QStringLiteral("tr");
    case LocalDefaultServer::cascadeUs: return QStringLiteral("us");
    default: return std::nullopt;
    }
}

QString vpnControllerValue(LocalDefaultServer value)
{
    // singapore has no cascade code, so without this branch it would leave as its Russian label
    // instead of the id it shares with cascadeSg.
    if (value == LocalDefaultServer::singapore) {
        return QStringLiteral("node_cascade_sg");
    }
    // For example, cascadeTr gives "tr" and so "node_cascade_tr", while germany has no code and
    // goes on to its label.
    if (const auto code = cascadeCode(value)) {
        return QStringLiteral("node_cascade_") + *code;
    }
    return labelRu(value);
}

// cascadeUs is stored as "node_cascade_us" under both server keys, but germany is "germany" here
// and its Russian label for the controller.
QString key(LocalDefaultServer value)
{
    return cascadeCode(value) ? vpnControllerValue(value) : name(value);
}

std::optional<LocalDefaultServer> defaultServerCascadeFromId(const QString &id)
{
    for (const LocalDefaultServer value : kLocalDefaultServers) {
        const auto code = cascadeCode(value);
        // The code is tested first because dereferencing an empty optional is undefined.
        // "node_cascade_sg" thus passes over singapore and matches cascadeSg.
        if (code && QStringLiteral("node_cascade_") + *code == id) {
            return value;
        }
    }
    return std::nullopt;
}

// The argument is ignored, so a missing text and a stored "hysteria" load alike.
LocalProtocol localProtocolFromStorageKey(const std::optional<QString> &)
{
    return LocalProtocol::vlessReality;
}

} // namespace tovra
