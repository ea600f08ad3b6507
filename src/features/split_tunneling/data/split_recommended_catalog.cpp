/*
 * Turns constant tables into the recommended catalogue and words the category labels. The rows
 * hold plain C strings; builtIn converts them to Qt strings on each call, so each caller receives
 * a catalogue of its own and may change it freely. Row order passes unchanged into the catalogue's
 * list of applications, where the recommendation rules use it to settle ties between rows of equal
 * category rank. The asynchronous service adds nothing of its own and hands out the same result as
 * a task.
 */
#include "features/split_tunneling/data/split_recommended_catalog.h"

#include <initializer_list>

namespace tovra {

namespace {

using Category = SplitRecommendedCategory;
using Source = SplitRecommendedSource;
// Short names for the two modes keep each table row readable. A row marked this way is offered
// when the includeToVpn mode is reviewed, and not in the review of the other mode.
constexpr auto include = SplitTunnelingMode::includeToVpn;
constexpr auto exclude = SplitTunnelingMode::excludeFromVpn;

// One line of the application table. The rows are filled by position, so moving a field here means
// moving the column in every row. A swap of mode, category or source would not compile because
// their types differ, but id and displayName are both C strings and could be swapped unnoticed.
struct Row {
    // Compared with the application's id as it stands, then in normalised form, and finally
    // searched for as a term. An underscore becomes a blank on the way: "epic_games" is looked for
    // as the two words "epic games" side by side.
    const char *id;
    // Serves the matching as well as the screen, since it is compared with the installed name and
    // then tried as a term. "T2 / Tele2" normalises to "t2 tele2", which is why the single names
    // stand among that row's aliases.
    const char *displayName;
    // Selects the review the row can appear in: recommendedCandidatesForMode drops rows of another
    // mode before it matches anything, so a row with the wrong mode stays invisible rather than
    // being ranked low.
    SplitTunnelingMode mode;
    // Decides through recommendedCategoryRank which row wins when several match one application,
    // and where the candidate stands in the list. A downloads row, rank 55, comes before one of
    // russianServices, rank 80.
    Category category;
    // Carried into the catalogue as a note of origin; neither the matching nor the ranking reads
    // it.
    Source source;
    // Extra terms, tried in this order after the id and the display name. A term under three
    // characters must equal a whole normalised text, so "wb" matches an application named "WB" but
    // not "WB Games". The list does not own its strings: its backing array lives as long as the
    // static table, so a Row built from a temporary list must not outlive that list.
    std::initializer_list<const char *> aliases;
};

// Copies a list of literals into Qt strings in the same order. An empty list gives an empty
// QStringList, which is the usual case for rows without aliases.
QStringList texts(std::initializer_list<const char *> items)
{
    QStringList result;
    for (const char *item : items) {
        // The tables hold Cyrillic text, so the bytes have to be decoded as UTF-8; a Latin-1
        // conversion would turn each Cyrillic letter into two wrong characters and no alias of
        // that kind would match.
        result.append(QString::fromUtf8(item));
    }
    return result;
}

// Order matters: it is the order in which the name matcher weighs its candidates.
const Row kApps[] = {
    {"qbittorrent", "qBittorrent", exclude, Category::downloads, Source::manualTovra, {"qbittorrent"}},
    {"utorrent", "µTorrent", exclude, Category::downloads, Source::manualTovra, {"utorrent", "uTorrent Web", "utweb"}},
    {"bittorrent", "BitTorrent", exclude, Category::downloads, Source::manualTovra, {"bittorrent web", "btweb"}},
    {"transmission", "Transmission", exclude, Category::downloads, Source::manualTovra, {"transmission-qt"}},
    {"deluge", "Deluge", exclude, Category::downloads, Source::manualTovra, {}},
    {"flud", "Flud", exclude, Category::downloads, Source::manualTovra, {}},
    {"libretorrent", "LibreTorrent", exclude, Category::downloads, Source::manualTovra, {}},
    {"discord", "Discord", include, Category::messengers, Source::manualTovra, {}},
    {"telegram", "Telegram", include, Category::messengers, Source::manualTovra, {"org.telegram.messenger", "telegram"}},
    {"steam", "Steam", exclude, Category::downloads, Source::domainListCommunity, {}},
    {"epic_games", "Epic Games", exclude, Category::downloads, Source::domainListCommunity, {}},
    {"riot", "Riot Games", include, Category::games, Source::domainListCommunity, {"riot client", "league of legends", "valorant"}},
    {"battle_net", "Battle.net", include, Category::games, Source::domainListCommunity, {}},
    {"brawl_stars", "Brawl Stars", include, Category::games, Source::manualTovra, {}},
    {"clash_royale", "Clash Royale", include, Category::games, Source::manualTovra, {}},
    {"clash_of_clans", "Clash of Clans", include, Category::games, Source::manualTovra, {}},
    {"hay_day", "Hay Day", include, Category::games, Source::manualTovra, {}},
    {"squad_busters", "Squad Busters", include, Category::games, Source::manualTovra, {}},
    {"spotify", "Spotify", include, Category::video, Source::domainListCommunity, {}},
    {"youtube_music", "YouTube Music", include, Category::video, Source::domainListCommunity, {}},
    {"youtube", "YouTube", include, Category::video, Source::manualTovra,
     {"youtube", "ютуб", "com.google.android.youtube", "app.revanced.android.youtube", "app.rvx.android.youtube", "vanced",
      "revanced"}},
    {"chatgpt", "OpenAI / ChatGPT", include, Category::ai, Source::domainListCommunity, {"chatgpt", "openai", "sora"}},
    {"claude", "Claude", include, Category::ai, Source::manualTovra, {"anthropic"}},
    {"gemini", "Gemini", include, Category::ai, Source::manualTovra, {"google ai", "bard"}},
    {"grok", "Grok", include, Category::ai, Source::manualTovra, {"x ai", "xai"}},
    {"perplexity", "Perplexity", include, Category::ai, Source::manualTovra, {}},
    {"copilot", "Microsoft Copilot", include, Category::ai, Source::manualTovra, {"bing ai"}},
    {"deepseek", "DeepSeek", include, Category::ai, Source::manualTovra, {}},
    {"poe", "Poe", include, Category::ai, Source::manualTovra, {}},
    {"qwen", "Qwen", include, Category::ai, Source::manualTovra, {}},
    {"kimi", "Kimi", include, Category::ai, Source::manualTovra, {}},
    {"whatsapp", "WhatsApp", include, Category::messengers, Source::manualTovra, {}},
    {"signal", "Signal", include, Category::messengers, Source::manualTovra, {}},
    {"reddit", "Reddit", include, Category::social, Source::manualTovra, {}},
    {"twitter", "X (Twitter)", include, Category::social, Source::manualTovra, {"x"}},
    {"instagram", "Instagram", include, Category::social, Source::manualTovra, {}},
    {"facebook", "Facebook", include, Category::social, Source::manualTovra, {}},
    {"tiktok", "TikTok", include, Category::social, Source::manualTovra, {}},
    {"twitch", "Twitch", include, Category::video, Source::manualTovra, {}},
    {"netflix", "Netflix", include, Category::video, Source::manualTovra, {}},
    {"threads", "Threads", include, Category::social, Source::manualTovra, {}},
    {"snapchat", "Snapchat", include, Category::social, Source::manualTovra, {}},
    {"pinterest", "Pinterest", include, Category::social, Source::manualTovra, {}},
    {"linkedin", "LinkedIn", include, Category::social, Source::manualTovra, {}},
    {"messenger", "Messenger", include, Category::messengers, Source::manualTovra, {"facebook messenger"}},
    {"viber", "Viber", include, Category::messengers, Source::manualTovra, {}},
    {"line", "LINE", include, Category::messengers, Source::manualTovra, {}},
    {"kakao_talk", "KakaoTalk", include, Category::messengers, Source::manualTovra, {"kakao"}},
    {"roblox", "Roblox", include, Category::games, Source::manualTovra, {}},
    {"minecraft", "Minecraft", include, Category::games, Source::manualTovra, {}},
    {"genshin_impact", "Genshin Impact", include, Category::games, Source::manualTovra, {"genshin"}},
    {"honkai_star_rail", "Honkai: Star Rail", include, Category::games, Source::manualTovra, {"star rail"}},
    {"zenless_zone_zero", "Zenless Zone Zero", include, Category::games, Source::manualTovra, {"zzz"}},
    {"ea_app", "EA App", include, Category::games, Source::manualTovra, {"electronic arts", "origin"}},
    {"ubisoft_connect", "Ubisoft Connect", include, Category::games, Source::manualTovra, {"ubisoft"}},
    {"gog_galaxy", "GOG Galaxy", include, Category::games, Source::manualTovra, {"gog"}},
    {"rockstar_games", "Rockstar Games", include, Category::games, Source::manualTovra, {"rockstar launcher"}},
    {"wargaming", "Wargaming", include, Category::games, Source::manualTovra, {"world of tanks", "wot"}},
    {"nvidia_geforce_now", "NVIDIA GeForce NOW", include, Category::games, Source::manualTovra, {"geforce now"}},
    {"yandex_music", "Yandex Music", exclude, Category::russianServices, Source::manualTovra, {"яндекс музыка"}},
    {"vk", "VK", exclude, Category::russianServices, Source::manualTovra, {"вконтакте", "vk messenger", "vk music"}},
    {"rutube", "RuTube", exclude, Category::russianServices, Source::manualTovra, {}},
    {"gosuslugi", "Gosuslugi", exclude, Category::russianServices, Source::manualTovra, {"госуслуги", "ru.rostel"}},
    {"goskey", "Goskey", exclude, Category::russianServices, Source::manualTovra, {"госключ", "goskey", "goskluch"}},
    {"gosuslugi_auto", "Gosuslugi Auto", exclude, Category::russianServices, Source::manualTovra,
     {"госуслуги авто", "gosuslugi auto"}},
    {"gosuslugi_dom", "Gosuslugi Dom", exclude, Category::russianServices, Source::manualTovra,
     {"госуслуги дом", "gosuslugi dom", "gosuslugi home"}},
    {"gosuslugi_culture", "Gosuslugi Culture", exclude, Category::russianServices, Source::manualTovra,
     {"госуслуги культура", "gosuslugi culture"}},
    {"gosuslugi_feedback", "Gosuslugi Feedback", exclude, Category::russianServices, Source::manualTovra,
     {"решаем вместе", "gosuslugi feedback"}},
    {"max", "MAX", exclude, Category::russianServices, Source::manualTovra, {"max", "макс", "oneme"}},
    {"sber", "Sber", exclude, Category::russianServices, Source::manualTovra, {"сбер", "sberbank"}},
    {"tbank", "T-Bank", exclude, Category::russianServices, Source::manualTovra, {"tinkoff", "тинькофф", "т банк"}},
    {"ozon", "Ozon", exclude, Category::russianServices, Source::manualTovra, {}},
    {"wildberries", "Wildberries", exclude, Category::russianServices, Source::manualTovra, {"wb", "вайлдберриз"}},
    {"avito", "Avito", exclude, Category::russianServices, Source::manualTovra, {}},
    {"2gis", "2GIS", exclude, Category::russianServices, Source::manualTovra, {"2гис", "двгис"}},
    {"alfa_bank", "Alfa Bank", exclude, Category::russianServices, Source::manualTovra, {"альфа", "alfabank", "alfa bank"}},
    {"vtb", "VTB", exclude, Category::russianServices, Source::manualTovra, {"втб"}},
    {"mts", "MTS", exclude, Category::russianServices, Source::manualTovra, {"мтс", "мой мтс", "ru.mts"}},
    {"megafon", "Megafon", exclude, Category::russianServices, Source::manualTovra,
     {"мегафон", "мой мегафон", "megafon", "ru.megafon"}},
    {"beeline", "Beeline", exclude, Category::russianServices, Source::manualTovra,
     {"билайн", "мой билайн", "beeline", "ru.beeline"}},
    {"tele2", "T2 / Tele2", exclude, Category::russianServices, Source::manualTovra,
     {"t2", "теле2", "tele2", "t2 mobile", "ru.t2"}},
    {"yota", "Yota", exclude, Category::russianServices, Source::manualTovra, {"йота", "ru.yota"}},
    {"yandex_maps", "Yandex Maps", exclude, Category::russianServices, Source::manualTovra, {"яндекс карты", "yandex maps"}},
    {"yandex_go", "Yandex Go", exclude, Category::russianServices, Source::manualTovra,
     {"яндекс go", "yandex taxi", "яндекс такси"}},
    {"vk_music", "VK Music", exclude, Category::russianServices, Source::manualTovra, {"вк музыка", "boom"}},
    {"vk_video", "VK Video", exclude, Category::russianServices, Source::manualTovra, {"вк видео"}},
    {"ok", "OK", exclude, Category::russianServices, Source::manualTovra, {"одноклассники"}},
    {"dzen", "Dzen", exclude, Category::russianServices, Source::manualTovra, {"дзен", "yandex dzen"}},
    {"rzd", "RZD", exclude, Category::russianServices, Source::manualTovra, {"ржд"}},
    {"pochta_rossii", "Pochta Rossii", exclude, Category::russianServices, Source::manualTovra, {"почта россии"}},
};

SplitRecommendedDomainCategory domainCategory(const char *id, const char *title, SplitTunnelingMode mode,
                                              Category category, Source source,
                                              std::initializer_list<const char *> domains)
{
    // Positional initialisation: the values follow the member order of
    // SplitRecommendedDomainCategory, where id and title share a type and could be swapped without
    // a compiler error.
    return {QString::fromUtf8(id), QString::fromUtf8(title), mode, category, source, texts(domains)};
}

} // namespace

// Changing an English text here also changes its translation key, so the table entry has to change
// with it.
QString splitRecommendedCategoryLabel(SplitRecommendedCategory category, bool russian)
{
    // There is no default branch, so a compiler that checks switches can point out a category
    // added to the enum but not worded here. Such a category would fall through to the manual list
    // label, just as it would get rank 90 in recommendedCategoryRank.
    switch (category) {
    case Category::blockedRu:
        return russian ? QStringLiteral("Сервисы через VPN") : QStringLiteral("VPN services");
    case Category::ai:
        return russian ? QStringLiteral("ИИ") : QStringLiteral("AI");
    case Category::games:
        return russian ? QStringLiteral("Игры") : QStringLiteral("Games");
    case Category::downloads:
        return russian ? QStringLiteral("Загрузки") : QStringLiteral("Downloads");
    case Category::messengers:
        return russian ? QStringLiteral("Мессенджеры") : QStringLiteral("Messengers");
    case Category::video:
        return russian ? QStringLiteral("Видео и музыка") : QStringLiteral("Video and music");
    case Category::social:
        return russian ? QStringLiteral("Соцсети") : QStringLiteral("Social");
    case Category::development:
        return russian ? QStringLiteral("Разработка") : QStringLiteral("Development");
    case Category::russianServices:
        return russian ? QStringLiteral("Российские сервисы") : QStringLiteral("Russian services");
    case Category::manualList:
        break;
    }
    // Shared by manualList and by a value outside the enumerators, so the function returns a text
    // in every case.
    return russian ? QStringLiteral("Ручной список") : QStringLiteral("Manual list");
}

// Assembles the catalogue afresh from the tables: version first, then applications, domain lists
// and the IP category. It reads no file and no settings, so two calls give equal contents.
SplitRecommendedCatalog SplitRecommendedCatalog::builtIn()
{
    SplitRecommendedCatalog catalog;
    // recommendationReviewVersionKey puts this text before the mode, so changing it gives both
    // modes a new key and a review remembered under the old one no longer counts for this
    // catalogue. Adding or removing rows without touching it leaves the key as it was.
    catalog.version = QStringLiteral("recommended_v3_downloads_direct");
    for (const Row &row : kApps) {
        // The braces fill SplitRecommendedApp by position; its members have to stay in the same
        // order as those of Row.
        catalog.apps.append({QString::fromUtf8(row.id), QString::fromUtf8(row.displayName), row.mode, row.category,
                             row.source, texts(row.aliases)});
    }
    // Carried for completeness; nothing routes by these lists.
    catalog.domainCategories = {
        domainCategory("blocked_ru_domains", "Blocked RU domains", include, Category::blockedRu,
                       Source::runetfreedomGeosite, {"example.org"}),
        domainCategory("ai_domains", "AI services", include, Category::ai, Source::domainListCommunity,
                       {"openai.com", "chatgpt.com", "claude.ai", "anthropic.com", "gemini.google.com", "perplexity.ai"}),
        domainCategory("games_domains", "Games", include, Category::games, Source::domainListCommunity,
                       {"store.steampowered.com", "epicgames.com", "battle.net", "ea.com"}),
        domainCategory("russian_services_domains", "Russian services", exclude, Category::russianServices,
                       Source::manualTovra,
                       {"yandex.ru", "mail.ru", "vk.com", "ok.ru", "gosuslugi.ru", "sberbank.ru", "tbank.ru", "vtb.ru",
                        "alfabank.ru", "ozon.ru", "wildberries.ru", "avito.ru", "rzd.ru"}),
    };
    // Filled by name, member by member. Its entries are not set, so the category carries an id, a
    // title and its classification but an empty list of addresses.
    SplitRecommendedIpCategory geoip;
    geoip.id = QStringLiteral("blocked_ru_geoip");
    geoip.title = QStringLiteral("Blocked RU GeoIP");
    geoip.mode = include;
    geoip.category = Category::blockedRu;
    geoip.source = Source::runetfreedomGeoip;
    catalog.ipCategories = {geoip};
    return catalog;
}

// The body has nothing to wait for. QCoro tasks start eagerly, so the catalogue is complete by the
// time the call returns, and a caller awaiting it goes on without a turn of the event loop.
QCoro::Task<SplitRecommendedCatalog> MockSplitRecommendedCatalogService::loadCatalog()
{
    co_return SplitRecommendedCatalog::builtIn();
}

} // namespace tovra
