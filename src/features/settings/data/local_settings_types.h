#pragma once

#include "app/app_language.h"

#include <QString>

#include <array>
#include <optional>

namespace tovra {

// Every enumeration below is listed in its declared order; the order matters
// where the first match wins.

enum class LocalAppThemeMode { dark, light };
inline constexpr std::array<LocalAppThemeMode, 2> kLocalAppThemeModes = {LocalAppThemeMode::dark,
                                                                        LocalAppThemeMode::light};

enum class LocalProtocol { wireGuard, amneziaWg, vlessReality, hysteria };
inline constexpr std::array<LocalProtocol, 4> kLocalProtocols = {LocalProtocol::wireGuard, LocalProtocol::amneziaWg,
                                                                LocalProtocol::vlessReality, LocalProtocol::hysteria};

enum class LocalDnsMode { automatic, cloudflare, google, yandex, adguard, quad9 };
inline constexpr std::array<LocalDnsMode, 6> kLocalDnsModes = {LocalDnsMode::automatic, LocalDnsMode::cloudflare,
                                                              LocalDnsMode::google,    LocalDnsMode::yandex,
                                                              LocalDnsMode::adguard,   LocalDnsMode::quad9};

// Not stored: derived from the resilient-connection switch for the diagnostics report.
enum class LocalConnectionMode { standard, resilientXhttpReality };

// `auto_` stands for the automatic choice (`auto` is a C++ keyword).
enum class LocalDefaultServer {
    auto_,
    netherlands,
    germany,
    france,
    poland,
    usa,
    singapore,
    cascadeSg,
    cascadePl,
    cascadeDe,
    cascadeTr,
    cascadeUs,
};
inline constexpr std::array<LocalDefaultServer, 12> kLocalDefaultServers = {
    LocalDefaultServer::auto_,     LocalDefaultServer::netherlands, LocalDefaultServer::germany,
    LocalDefaultServer::france,    LocalDefaultServer::poland,      LocalDefaultServer::usa,
    LocalDefaultServer::singapore, LocalDefaultServer::cascadeSg,   LocalDefaultServer::cascadePl,
    LocalDefaultServer::cascadeDe, LocalDefaultServer::cascadeTr,   LocalDefaultServer::cascadeUs};

// The stored texts ("ru", "dark", "vless_reality", "automatic", "standard", ...).
QString storageText(LocalLanguage value);
QString storageText(LocalAppThemeMode value);
QString storageText(LocalProtocol value);
QString storageText(LocalDnsMode value);
QString storageText(LocalConnectionMode value);

// The enumeration name ("auto", "netherlands", ..., "cascadeUs").
QString name(LocalDefaultServer value);
QString labelRu(LocalDefaultServer value);
QString labelEn(LocalDefaultServer value);
std::optional<QString> cascadeCode(LocalDefaultServer value);
// The choice as the VPN controller stores it under "selected_server".
QString vpnControllerValue(LocalDefaultServer value);
// The text stored under "settings_default_server".
QString key(LocalDefaultServer value);
// The cascade value whose id ("node_cascade_" + code) is exactly `id`.
std::optional<LocalDefaultServer> defaultServerCascadeFromId(const QString &id);

// Every stored protocol is taken as VLESS + REALITY, the only one offered.
LocalProtocol localProtocolFromStorageKey(const std::optional<QString> &key);

} // namespace tovra
