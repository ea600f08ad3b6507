/*
 * Pins the built-in tables that split tunnelling starts from, and the lookups built on them: the
 * recommended apps, the browsers offered to the user, and the download apps whose traffic may go
 * around the VPN. The catalogue tests compare counts, order and chosen rows with literal values,
 * so a change to a table must be matched here. The last test builds a configuration and checks
 * which exclude rules survive once the user's include rules are weighed against them. The small
 * builder functions fill in only the fields that a case depends on.
 */
#include "engine/async/run_sync.h"
#include "features/split_tunneling/data/browser_catalog.h"
#include "core/split_tunneling/bulk_download_apps.h"
#include "features/split_tunneling/data/split_recommended_catalog.h"

#include <gtest/gtest.h>

#include <QMap>

namespace tovra {
namespace {

// Rows are checked by position, so inserting or moving an app shifts the indexes below even if the
// total stays at 90.
TEST(SplitRecommendedCatalog, HoldsTheBuiltInRowsInOrder)
{
    MockSplitRecommendedCatalogService service;
    const SplitRecommendedCatalog catalog = runSync(service.loadCatalog());
    EXPECT_EQ(catalog.version, QStringLiteral("recommended_v3_downloads_direct"));
    ASSERT_EQ(catalog.apps.size(), 90);
    EXPECT_EQ(catalog.apps.first().id, QStringLiteral("qbittorrent"));
    EXPECT_EQ(catalog.apps[1].displayName, QStringLiteral("µTorrent"));
    EXPECT_EQ(catalog.apps[1].aliases, (QStringList{QStringLiteral("utorrent"), QStringLiteral("uTorrent Web"), QStringLiteral("utweb")}));
    EXPECT_EQ(catalog.apps[20].id, QStringLiteral("youtube"));
    EXPECT_EQ(catalog.apps[20].aliases.size(), 7);
    EXPECT_EQ(catalog.apps[34].displayName, QStringLiteral("X (Twitter)"));
    EXPECT_EQ(catalog.apps[74].id, QStringLiteral("2gis"));
    EXPECT_EQ(catalog.apps[80].aliases,
              (QStringList{QStringLiteral("t2"), QStringLiteral("теле2"), QStringLiteral("tele2"), QStringLiteral("t2 mobile"), QStringLiteral("ru.t2")}));
    EXPECT_EQ(catalog.apps.last().id, QStringLiteral("pochta_rossii"));
    EXPECT_EQ(catalog.apps.last().aliases, QStringList{QStringLiteral("почта россии")});

    QMap<SplitRecommendedCategory, int> perCategory;
    QSet<QString> ids;
    for (const auto &app : catalog.apps) {
        ++perCategory[app.category];
        ids.insert(app.id);
        // Downloads and Russian services go around the VPN, all other categories through it. By
        // the counts below that is 9 + 31 = 40 apps excluded and 50 included.
        const bool direct = app.category == SplitRecommendedCategory::downloads
            || app.category == SplitRecommendedCategory::russianServices;
        EXPECT_EQ(app.mode, direct ? SplitTunnelingMode::excludeFromVpn : SplitTunnelingMode::includeToVpn) << app.id.toStdString();
        EXPECT_TRUE(app.source == SplitRecommendedSource::manualTovra || app.source == SplitRecommendedSource::domainListCommunity);
    }
    // As many distinct ids as rows, so no id occurs twice.
    EXPECT_EQ(ids.size(), 90);
    // The seven counts add up to the whole list: 31 + 9 + 18 + 10 + 9 + 8 + 5 = 90. No app is thus
    // left for another category, such as manualList, and a new app has to raise both its own count
    // and the total.
    EXPECT_EQ(perCategory.value(SplitRecommendedCategory::russianServices), 31);
    EXPECT_EQ(perCategory.value(SplitRecommendedCategory::downloads), 9);
    EXPECT_EQ(perCategory.value(SplitRecommendedCategory::games), 18);
    EXPECT_EQ(perCategory.value(SplitRecommendedCategory::ai), 10);
    EXPECT_EQ(perCategory.value(SplitRecommendedCategory::social), 9);
    EXPECT_EQ(perCategory.value(SplitRecommendedCategory::messengers), 8);
    EXPECT_EQ(perCategory.value(SplitRecommendedCategory::video), 5);

    ASSERT_EQ(catalog.domainCategories.size(), 4);
    // Domains per category in catalogue order, 24 in all. The last and largest group is the one
    // checked for the exclude mode below.
    const int domainCounts[] = {1, 6, 4, 13};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(catalog.domainCategories[i].domains.size(), domainCounts[i]);
    }
    EXPECT_EQ(catalog.domainCategories[3].mode, SplitTunnelingMode::excludeFromVpn);
    ASSERT_EQ(catalog.ipCategories.size(), 1);
    EXPECT_EQ(catalog.ipCategories[0].id, QStringLiteral("blocked_ru_geoip"));
    // The category is announced by its id alone; its list of entries is expected to be empty.
    EXPECT_TRUE(catalog.ipCategories[0].entries.isEmpty());

    // The second argument picks the language of the label: true gives the Russian one, false the
    // English one.
    EXPECT_EQ(splitRecommendedCategoryLabel(SplitRecommendedCategory::video, true), QStringLiteral("Видео и музыка"));
    EXPECT_EQ(splitRecommendedCategoryLabel(SplitRecommendedCategory::manualList, false), QStringLiteral("Manual list"));
}

// Entries are visible unless a case says otherwise, and they carry no executable path. The text is
// read as UTF-8.
InstalledAppEntry entry(const char *id, const char *name, bool visible = true)
{
    InstalledAppEntry e;
    e.appId = QString::fromUtf8(id);
    e.displayName = QString::fromUtf8(name);
    e.isVisibleToUser = visible;
    return e;
}

// Ids are compared with case, so "chrome" is a browser and "Chrome" is not.
TEST(BrowserCatalog, IdsAreExactAndOnlyVisibleBrowsersAreOffered)
{
    ASSERT_EQ(BrowserCatalog::entries().size(), 10);
    EXPECT_EQ(BrowserCatalog::entries().first().id, QStringLiteral("chrome"));
    EXPECT_EQ(BrowserCatalog::entries().last().id, QStringLiteral("browser"));
    EXPECT_EQ(BrowserCatalog::appIds().size(), 10);
    EXPECT_TRUE(BrowserCatalog::isBrowserAppId(QStringLiteral("chrome")));
    EXPECT_FALSE(BrowserCatalog::isBrowserAppId(QStringLiteral("Chrome")));
    EXPECT_FALSE(BrowserCatalog::isBrowserAppId(QStringLiteral("telegram")));

    // Of the five, telegram is no browser and edge is not visible to the user. The other three
    // come back sorted: brave is ahead of chrome, although chrome comes earlier both in this input
    // and in the catalogue. Sorting by id or by display name gives the same order here.
    const auto offered = BrowserCatalog::browserAppsFrom({entry("opera", "opera"), entry("telegram", "Telegram"),
                                                          entry("edge", "Microsoft Edge", false), entry("chrome", "Google Chrome"),
                                                          entry("brave", "Brave")});
    QStringList ids;
    for (const auto &e : offered) {
        ids.append(e.appId);
    }
    EXPECT_EQ(ids, (QStringList{QStringLiteral("brave"), QStringLiteral("chrome"), QStringLiteral("opera")}));
}

// Without a path, executablePath stays unset, which leaves the id as the rule's only means of
// being matched.
AppSplitRule catalogRule(const char *id, SplitRuleSource source, const char *path = nullptr)
{
    AppSplitRule r;
    r.appId = QString::fromUtf8(id);
    r.source = source;
    if (path) {
        r.executablePath = QString::fromUtf8(path);
    }
    return r;
}

TEST(BulkDownloadApps, CanonicalIdsAndHelpers)
{
    // The canonical id is what stands before the first "::", so "steam::a::b" gives "steam". An id
    // without the mark is returned whole, and one that begins with it gives an empty string.
    EXPECT_EQ(BulkDownloadApps::canonicalId(QStringLiteral("steam::C:/x")), QStringLiteral("steam"));
    EXPECT_EQ(BulkDownloadApps::canonicalId(QStringLiteral("steam")), QStringLiteral("steam"));
    EXPECT_EQ(BulkDownloadApps::canonicalId(QStringLiteral("steam::a::b")), QStringLiteral("steam"));
    EXPECT_EQ(BulkDownloadApps::canonicalId(QStringLiteral("::x")), QString());
    // The suffix is dropped before the lookup: "epic_games::2" finds the helpers of epic_games.
    EXPECT_EQ(BulkDownloadApps::helperProcesses(catalogRule("epic_games::2", SplitRuleSource::user)),
              (QStringList{QStringLiteral("EpicGamesLauncher.exe"), QStringLiteral("EpicWebHelper.exe")}));
    // An app without helpers gets an empty list.
    EXPECT_TRUE(BulkDownloadApps::helperProcesses(catalogRule("flud", SplitRuleSource::user)).isEmpty());
    EXPECT_TRUE(BulkDownloadApps::helperProcesses(catalogRule("discord", SplitRuleSource::user)).isEmpty());
    EXPECT_EQ(BulkDownloadApps::helperProcessTable().size(), 9);
}

// Keeps the order of the accepted rules, so the comparisons in the table test check order as well
// as content.
QStringList directIds(const SplitTunnelingConfig &config)
{
    QStringList ids;
    for (const auto &r : BulkDownloadApps::acceptedDirectRules(config)) {
        ids.append(r.appId);
    }
    return ids;
}

// An exclude rule gives way when an include rule of the user covers the same app, and this counts
// in include mode alone. The first row includes steam in exclude mode and still gets both rules.
TEST(BulkDownloadApps, AcceptedDirectRulesTable)
{
    SplitTunnelingConfig base;
    // Of the five exclude rules set up here, qbittorrent and steam are the ones accepted. Left out
    // are discord, deluge, which is also dismissed, and utorrent, which is the user's own rule and
    // not a recommended one.
    base.excludeApps.recommendedRules = {catalogRule("qbittorrent", SplitRuleSource::recommended, "C:\\Q\\qbittorrent.exe"),
                                         catalogRule("steam", SplitRuleSource::recommended, "C:\\Steam\\steam.exe"),
                                         catalogRule("discord", SplitRuleSource::recommended),
                                         catalogRule("deluge", SplitRuleSource::recommended)};
    base.excludeApps.userRules = {catalogRule("utorrent", SplitRuleSource::user)};
    base.excludeApps.dismissedRecommendedRuleIds = {QStringLiteral("deluge")};

    struct Case {
        const char *name;
        SplitTunnelingMode mode;
        // The user's include rules, the only part besides the mode that changes from row to row.
        QList<AppSplitRule> includeUser;
        QStringList expected;
    };
    const QStringList both{QStringLiteral("qbittorrent"), QStringLiteral("steam")};
    // An include rule can hit an app in three ways: by its id, by one of its helper processes, or
    // by its executable. The helper rows use other folders and drives than C:\Steam, so the file
    // name alone decides. Case and the kind of slash do not matter: "c:/q/QBITTORRENT.EXE" stands
    // for "C:\Q\qbittorrent.exe". A rule with an unrelated id and no path hits nothing.
    const Case cases[] = {
        {"exclude mode", SplitTunnelingMode::excludeFromVpn, {catalogRule("steam", SplitRuleSource::user)}, both},
        {"include mode, nothing included", SplitTunnelingMode::includeToVpn, {}, both},
        {"same id included", SplitTunnelingMode::includeToVpn, {catalogRule("steam", SplitRuleSource::user)}, {QStringLiteral("qbittorrent")}},
        {"helper process included", SplitTunnelingMode::includeToVpn,
         {catalogRule("helper", SplitRuleSource::user, "D:\\Other\\STEAMWEBHELPER.exe")}, {QStringLiteral("qbittorrent")}},
        {"helper with slashes", SplitTunnelingMode::includeToVpn,
         {catalogRule("helper", SplitRuleSource::user, "D:/x/SteamService.EXE")}, {QStringLiteral("qbittorrent")}},
        {"same executable", SplitTunnelingMode::includeToVpn,
         {catalogRule("other", SplitRuleSource::user, "c:/q/QBITTORRENT.EXE")}, {QStringLiteral("steam")}},
        {"unrelated include rule", SplitTunnelingMode::includeToVpn,
         {catalogRule("chrome", SplitRuleSource::user, "C:\\Chrome\\chrome.exe"), catalogRule("nopath", SplitRuleSource::user)}, both},
    };
    for (const Case &c : cases) {
        // Each row works on its own copy, so its include rules do not reach the next one.
        SplitTunnelingConfig config = base;
        config.activeMode = c.mode;
        config.includeApps.userRules = c.includeUser;
        EXPECT_EQ(directIds(config), c.expected) << c.name;
    }
}

} // namespace
} // namespace tovra
