/*
 * Turns stored settings values into the words a user reads, keeping no state of its own. The
 * language is chosen through the AppStrings passed in, except for the DNS provider names, which
 * read the same in both languages.
 */
#include "features/settings/data/settings_choice_titles.h"

namespace tovra {

QString themeModeTitle(const AppStrings &strings, LocalAppThemeMode mode)
{
    return mode == LocalAppThemeMode::light ? strings.pick(QStringLiteral("Светлая"), QStringLiteral("Light"))
                                            : strings.pick(QStringLiteral("Темная"), QStringLiteral("Dark"));
}

QString dnsModeTitle(const AppStrings &strings, LocalDnsMode mode)
{
    switch (mode) {
    case LocalDnsMode::automatic: return strings.pick(QStringLiteral("Автоматически"), QStringLiteral("Automatic"));
    case LocalDnsMode::cloudflare: return QStringLiteral("Cloudflare DNS");
    case LocalDnsMode::google: return QStringLiteral("Google DNS");
    case LocalDnsMode::yandex: return QStringLiteral("Yandex DNS");
    case LocalDnsMode::adguard: return QStringLiteral("AdGuard DNS");
    case LocalDnsMode::quad9: return QStringLiteral("Quad9 DNS");
    }
    // A value that no case matches ends here, so the function gives a title for it too.
    return QStringLiteral("Automatic");
}

QString defaultServerTitle(const AppStrings &strings, LocalDefaultServer server)
{
    return strings.pick(labelRu(server), labelEn(server));
}

} // namespace tovra
