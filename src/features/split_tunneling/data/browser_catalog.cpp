/*
 * Holds a fixed table of known browsers and picks the browsers out of a list of installed apps.
 * The id set is derived from the table, and browserAppsFrom tests each app's id against that set,
 * then sorts what remains by name. Table and set are built once, on first use, and handed out by
 * reference.
 */
#include "features/split_tunneling/data/browser_catalog.h"

#include <algorithm>
#include <initializer_list>

namespace tovra {

namespace {

// Reads the literals as UTF-8 because some aliases are Cyrillic; a Latin-1 conversion would garble
// them.
BrowserCatalogEntry entry(const char *id, const char *displayName, std::initializer_list<const char *> aliases)
{
    BrowserCatalogEntry result{QString::fromUtf8(id), QString::fromUtf8(displayName), {}};
    for (const char *alias : aliases) {
        result.aliases.append(QString::fromUtf8(alias));
    }
    return result;
}

} // namespace

const QList<BrowserCatalogEntry> &BrowserCatalog::entries()
{
    // The aliases are all written in lower case. Give a new browser an id of its own, since equal
    // ids merge into one in appIds().
    static const QList<BrowserCatalogEntry> list = {
        entry("chrome", "Google Chrome",
              {"com.android.chrome", "com.google.android.apps.chrome", "com.chrome", "google chrome", "chrome beta",
               "chrome dev", "chrome canary", "chrome"}),
        entry("yandex_browser", "Yandex Browser",
              {"com.yandex.browser", "com.yandex.browser.beta", "yandex browser", "яндекс браузер", "ya browser"}),
        entry("edge", "Microsoft Edge",
              {"com.microsoft.emmx", "com.microsoft.emmx.beta", "com.microsoft.emmx.dev", "microsoft edge", "edge beta",
               "edge dev", "edge canary"}),
        entry("firefox", "Mozilla Firefox",
              {"org.mozilla.firefox", "org.mozilla.fenix", "org.mozilla.firefox_beta", "org.mozilla.fenix.nightly",
               "firefox beta", "firefox nightly", "firefox"}),
        entry("opera", "Opera",
              {"com.opera.browser", "com.opera.mini", "com.opera.gx", "opera gx", "opera mini", "opera browser", "opera"}),
        entry("brave", "Brave", {"com.brave.browser", "brave browser", "brave"}),
        entry("vivaldi", "Vivaldi", {"com.vivaldi.browser", "vivaldi browser", "vivaldi"}),
        entry("samsung_internet", "Samsung Internet",
              {"com.sec.android.app.sbrowser", "samsung internet", "samsung browser"}),
        entry("duckduckgo_browser", "DuckDuckGo Browser",
              {"com.duckduckgo.mobile.android", "duckduckgo browser", "duckduckgo"}),
        entry("browser", "Browser", {"browser"}),
    };
    return list;
}

const QSet<QString> &BrowserCatalog::appIds()
{
    static const QSet<QString> ids = [] {
        QSet<QString> result;
        for (const auto &browser : entries()) {
            result.insert(browser.id);
        }
        return result;
    }();
    return ids;
}

bool BrowserCatalog::isBrowserAppId(const QString &id)
{
    // Exact and case-sensitive, without the aliases: "chrome" matches, "Chrome" and
    // "com.android.chrome" do not.
    return appIds().contains(id);
}

QList<InstalledAppEntry> BrowserCatalog::browserAppsFrom(const QList<InstalledAppEntry> &installed)
{
    QList<InstalledAppEntry> result;
    for (const auto &app : installed) {
        // A browser hidden from the user is left out even when its id is known.
        if (app.isVisibleToUser && isBrowserAppId(app.appId)) {
            result.append(app);
        }
    }
    // Lower-casing puts "firefox" before "Opera", which plain comparison would reverse. Names that
    // differ only in case keep their installed order.
    std::stable_sort(result.begin(), result.end(), [](const InstalledAppEntry &a, const InstalledAppEntry &b) {
        return a.displayName.toLower() < b.displayName.toLower();
    });
    return result;
}

} // namespace tovra
