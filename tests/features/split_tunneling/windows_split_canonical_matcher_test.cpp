/*
 * Checks how a program name is matched to a known app: names and aliases are reduced to a normal
 * form and a compact form, compared, and scored by kind of match and alias length. One matcher
 * over the built-in catalogue serves most tests, while the tie test builds a second one from its
 * own rows. Fixed tables pin the scores, and a plain scan over the aliases then serves as a
 * reference for the indexed lookup.
 */
#include "features/split_tunneling/data/windows_split_canonical_matcher.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

// Built on the first call and then shared; the tests only read it, so their order does not matter.
const WindowsSplitCanonicalMatcher &matcher()
{
    static const auto built = WindowsSplitCanonicalMatcher::fromCatalog(SplitRecommendedCatalog::builtIn());
    return built;
}

TEST(WindowsSplitCanonicalMatcher, CandidatesAreTheCatalogueThenTheBrowsers)
{
    const auto &apps = matcher().apps();
    // Indexes 0 to 89 are the catalogue rows and 90 to 98 the nine browsers, which makes 99.
    ASSERT_EQ(apps.size(), 99);
    EXPECT_EQ(apps[0].id, QStringLiteral("qbittorrent"));
    // Both spellings stay in the list although they differ only in case and so have the same
    // normal form.
    EXPECT_EQ(apps[0].aliases, (QStringList{QStringLiteral("qBittorrent"), QStringLiteral("qbittorrent")}));
    EXPECT_EQ(apps[10].aliases, (QStringList{QStringLiteral("Epic Games"), QStringLiteral("epic games")}));
    EXPECT_EQ(apps[89].id, QStringLiteral("pochta_rossii"));
    EXPECT_EQ(apps[90].id, QStringLiteral("chrome"));
    EXPECT_EQ(apps[98].id, QStringLiteral("duckduckgo_browser"));
}

TEST(WindowsSplitCanonicalMatcher, MatchTable)
{
    struct Case {
        QString name;
        const char *id; // nullptr: no match
        int score;
    };
    // An equal normal form scores its length + 1120, an alias found as whole words inside the name
    // + 820, and an equal compact form + 620. So "Discord" gives 7 + 1120 = 1127, "Telegram
    // Desktop" gives 8 + 820 = 828 through "telegram", and "ClashRoyale" gives 11 + 620 = 631.
    // Word matches need an alias of three characters, which is why "OK Google" fails; compact
    // matches need five, which is why "P.O.E" fails.
    const Case cases[] = {
        {QStringLiteral("Discord"), "discord", 1127},
        {QStringLiteral("Telegram Desktop"), "telegram", 828},
        {QStringLiteral("uTorrent Web"), "utorrent", 1132},
        {QStringLiteral("Google Chrome Beta"), "chrome", 833},
        {QStringLiteral("ClashRoyale"), "clash_royale", 631},
        {QStringLiteral("Clash-Royale!"), "clash_royale", 1132},
        {QStringLiteral("Battle.net"), "battle_net", 1130},
        {QStringLiteral("X"), "twitter", 1121},
        {QStringLiteral("Xbox"), nullptr, 0},
        {QStringLiteral("VK Video"), "vk_video", 1128},
        {QStringLiteral("OK"), "ok", 1122},
        {QStringLiteral("OK Google"), nullptr, 0},
        {QStringLiteral("t2"), "tele2", 1122},
        {QStringLiteral("P.O.E"), nullptr, 0},
        {QStringLiteral("Poe"), "poe", 1123},
        {QStringLiteral("HayDay"), "hay_day", 626},
        {QStringLiteral("Browser"), nullptr, 0},
        {QString(), nullptr, 0},
        {QStringLiteral("   "), nullptr, 0},
        {QStringLiteral("._-()[]{}!/\\"), nullptr, 0},
        {QStringLiteral("ЯНДЕКС МУЗЫКА"), "yandex_music", 1133},
        {QStringLiteral("Госуслуги Авто"), "gosuslugi_auto", 1134},
        {QStringLiteral("Steam\tLauncher"), "steam", 825},
        {QStringLiteral("Yandex Browser (beta)"), "yandex_browser", 834},
    };
    for (const Case &c : cases) {
        const auto match = matcher().match(c.name);
        if (!c.id) {
            EXPECT_FALSE(match.has_value()) << c.name.toStdString() << " -> " << (match ? match->id.toStdString() : "");
            continue;
        }
        // Stops the test here, because the next lines read the match.
        ASSERT_TRUE(match.has_value()) << c.name.toStdString();
        EXPECT_EQ(match->id, QString::fromLatin1(c.id)) << c.name.toStdString();
        EXPECT_EQ(match->score, c.score) << c.name.toStdString();
    }
}

TEST(WindowsSplitCanonicalMatcher, EqualScoresGoToTheLongerDisplayNameThenToTheEarlierApp)
{
    // "vk music" is an alias of VK and the id form of VK Music: both score 1128.
    const auto music = matcher().match(QStringLiteral("VK Music"));
    ASSERT_TRUE(music);
    EXPECT_EQ(music->id, QStringLiteral("vk_music"));
    EXPECT_EQ(music->displayName, QStringLiteral("VK Music"));

    SplitRecommendedCatalog catalog;
    // The third row reuses the id of the first and takes over its place, so two apps remain.
    // "shared name" then scores 11 + 1120 for both, and "Replaced" with 8 characters wins over
    // "Same" with 4.
    catalog.apps = {{QStringLiteral("first"), QStringLiteral("Same"), SplitTunnelingMode::includeToVpn,
                     SplitRecommendedCategory::games, SplitRecommendedSource::manualTovra, {QStringLiteral("shared name")}},
                    {QStringLiteral("second"), QStringLiteral("Same"), SplitTunnelingMode::includeToVpn,
                     SplitRecommendedCategory::games, SplitRecommendedSource::manualTovra, {QStringLiteral("shared name")}},
                    {QStringLiteral("first"), QStringLiteral("Replaced"), SplitTunnelingMode::includeToVpn,
                     SplitRecommendedCategory::games, SplitRecommendedSource::manualTovra, {QStringLiteral("shared name")}}};
    const auto custom = WindowsSplitCanonicalMatcher::fromCatalog(catalog);
    EXPECT_EQ(custom.apps().size(), 2 + 9);
    EXPECT_EQ(custom.apps()[0].displayName, QStringLiteral("Replaced")) << "a later row replaces in place";
    EXPECT_EQ(custom.match(QStringLiteral("shared name"))->id, QStringLiteral("first")) << "longer display name";
    EXPECT_EQ(custom.match(QStringLiteral("my shared name"))->score, 11 + 820);
}

// The matcher only scores applications its word and compact indexes point at; a plain
// scan over every alias must agree on every name.
TEST(WindowsSplitCanonicalMatcher, IndexedLookupAgreesWithAFullScan)
{
    // The reference repeats the scoring rules without any index, so a change to the scores or
    // minimum lengths in the matcher has to be made here too.
    const auto scan = [](const QString &name) -> std::optional<WindowsSplitCanonicalMatch> {
        const QString normal = WindowsSplitCanonicalMatcher::normalForm(name);
        if (normal.isEmpty()) {
            return std::nullopt;
        }
        const QString compact = WindowsSplitCanonicalMatcher::compactForm(normal);
        std::optional<WindowsSplitCanonicalMatch> best;
        for (const auto &app : matcher().apps()) {
            int score = -1;
            for (const QString &alias : app.aliases) {
                const QString a = WindowsSplitCanonicalMatcher::normalForm(alias);
                const QString c = WindowsSplitCanonicalMatcher::compactForm(a);
                if (a.isEmpty()) {
                    continue;
                }
                // The branches run from the strongest kind of match to the weakest, and an alias
                // takes the first that fits. The spaces put around both strings make the search
                // hit whole words only: "steam" is found in "steam launcher", but "x" is not in
                // "xbox".
                int s = -1;
                if (a == normal) {
                    s = int(a.size()) + 1120;
                } else if (a.size() >= 3 && (QLatin1Char(' ') + normal + QLatin1Char(' ')).contains(QLatin1Char(' ') + a + QLatin1Char(' '))) {
                    s = int(a.size()) + 820;
                } else if (a.size() >= 3 && c.size() >= 5 && c == compact) {
                    s = int(c.size()) + 620;
                }
                score = std::max(score, s);
            }
            // Both comparisons are strict, so when score and display name length are equal the app
            // that comes first in the list stays.
            if (score >= 0 && (!best || score > best->score || (score == best->score && app.displayName.size() > best->displayName.size()))) {
                best = WindowsSplitCanonicalMatch{app.id, app.displayName, score};
            }
        }
        return best;
    };
    QStringList names;
    for (const auto &app : matcher().apps()) {
        for (const QString &alias : app.aliases) {
            // Six spellings per alias aim at the different kinds of match: unchanged, upper case,
            // without spaces, inside a longer name, with a word after it, and with hyphens. remove
            // and replace change a string in place, so they work on copies.
            names << alias << alias.toUpper() << QString(alias).remove(QLatin1Char(' ')) << QStringLiteral("My ") + alias + QStringLiteral(" 2.0")
                  << alias + QStringLiteral(" Beta") << QString(alias).replace(QLatin1Char(' '), QLatin1Char('-'));
        }
    }
    for (const QString &name : names) {
        const auto expected = scan(name);
        const auto actual = matcher().match(name);
        // Both sides must agree on whether there is a match before either one is read.
        ASSERT_EQ(actual.has_value(), expected.has_value()) << name.toStdString();
        if (expected) {
            EXPECT_EQ(actual->id, expected->id) << name.toStdString();
            EXPECT_EQ(actual->score, expected->score) << name.toStdString();
        }
    }
}

TEST(WindowsSplitCanonicalMatcher, NormalAndCompactForms)
{
    EXPECT_EQ(WindowsSplitCanonicalMatcher::normalForm(QStringLiteral("  Foo__Bar (x64)\t\n[Beta]! ")), QStringLiteral("foo bar x64 beta"));
    // The colon survives, while slashes, backslash and dot become spaces, and ё stays as it is.
    EXPECT_EQ(WindowsSplitCanonicalMatcher::normalForm(QStringLiteral("C:\\Dir/Ёлка.exe")), QStringLiteral("c: dir ёлка exe"));
    // The compact form drops more than spaces: the colon, the plus sign and the ü go as well,
    // while Cyrillic letters including ё are kept.
    EXPECT_EQ(WindowsSplitCanonicalMatcher::compactForm(QStringLiteral("c: dir ёлка exe + ü")), QStringLiteral("cdirёлкаexe"));
}

} // namespace
} // namespace tovra
