/*
 * Checks the rules that turn a list of installed programs into recommendations for split
 * tunnelling. Names, ids and paths are first normalised to plain words, then compared with a
 * catalogue row to get a match and its reason. From these matches the candidate list is filtered,
 * given one recommendation per program, and sorted. The last two tests cover the key under which a
 * review is remembered and the moment at which a silent refresh of the app list falls due.
 * Everything is called as a plain function on built values, with the current time passed in.
 */
#include "features/split_tunneling/data/split_recommendation_rules.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using Reason = SplitRecommendationMatchReason;

// An exe of nullopt stands for a program whose executable is not known; it can still match a
// recommendation but is not offered as a candidate.
InstalledAppEntry installed(const QString &id, const QString &name, const std::optional<QString> &exe)
{
    InstalledAppEntry entry;
    entry.appId = id;
    entry.displayName = name;
    entry.platform = QStringLiteral("windows:registry");
    entry.executablePath = exe;
    return entry;
}

SplitRecommendedApp recommended(const QString &id, const QString &name, SplitRecommendedCategory category,
                                QStringList aliases = {}, SplitTunnelingMode mode = SplitTunnelingMode::includeToVpn)
{
    SplitRecommendedApp app;
    app.id = id;
    app.displayName = name;
    app.category = category;
    app.aliases = std::move(aliases);
    app.mode = mode;
    return app;
}

TEST(SplitRecommendationRulesTest, NormalisingAndWholeWordTerms)
{
    // Letters become lower case, ё becomes е, and each run of other characters shrinks to one
    // space, with none left at the ends. So "++ " between Browser and 2 turns into a single space,
    // and "2.0" into "2 0".
    EXPECT_EQ(normalizeForRecommendationMatch(QStringLiteral("  Ёлка_Browser++ 2.0 ")), QStringLiteral("елка browser 2 0"));
    EXPECT_EQ(normalizeForRecommendationMatch(QStringLiteral("C:\\Apps\\Discord.exe")), QStringLiteral("c apps discord exe"));
    // Both texts are given in normalised form already. An empty term must not match, or a blank
    // alias would fit every program.
    const struct {
        const char *haystack;
        const char *term;
        bool contains;
    } cases[] = {
        {"telegram desktop", "telegram", true},
        {"telegramx desktop", "telegram", false}, // whole words only
        {"my telegram", "telegram", true},
        {"vk", "vk", true},                       // short terms must be the whole text
        {"vk messenger", "vk", false},
        {"anything", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(containsNormalizedTerm(QString::fromUtf8(c.haystack), QString::fromUtf8(c.term)), c.contains)
            << c.haystack << " / " << c.term;
    }
}

// The reasons are tried from strongest to weakest. The "same name" row shows it:
// "telegram-desktop" also contains the word telegram, yet the answer is sameName and not term.
TEST(SplitRecommendationRulesTest, MatchReasonIsExactThenNameThenTerm)
{
    const SplitRecommendedApp telegram =
        recommended(QStringLiteral("telegram"), QStringLiteral("Telegram Desktop"), SplitRecommendedCategory::messengers,
                    {QStringLiteral("Телеграм")});
    const struct {
        const char *name;
        InstalledAppEntry app;
        // No value means no match. Only a term match carries a text, and it is the term as the
        // catalogue spells it: the alias is found as "телеграм" in the normalised path but
        // reported as "Телеграм".
        std::optional<SplitRecommendationMatch> match;
    } cases[] = {
        {"same id", installed(QStringLiteral("telegram"), QStringLiteral("Other"), std::nullopt),
         SplitRecommendationMatch{Reason::exactId, {}}},
        {"id after normalising", installed(QStringLiteral("TELEGRAM!"), QStringLiteral("Other"), std::nullopt),
         SplitRecommendationMatch{Reason::exactId, {}}},
        {"same name", installed(QStringLiteral("tg"), QStringLiteral("telegram-desktop"), std::nullopt),
         SplitRecommendationMatch{Reason::sameName, {}}},
        {"id as a word of the name", installed(QStringLiteral("x1"), QStringLiteral("Telegram Beta"), std::nullopt),
         SplitRecommendationMatch{Reason::term, QStringLiteral("telegram")}},
        {"alias in the executable path",
         installed(QStringLiteral("x2"), QStringLiteral("Messenger"), QStringLiteral("C:\\Телеграм\\run.exe")),
         SplitRecommendationMatch{Reason::term, QStringLiteral("Телеграм")}},
        {"no match", installed(QStringLiteral("discord"), QStringLiteral("Discord"), QStringLiteral("C:\\D\\Discord.exe")),
         std::nullopt},
        {"part of a word", installed(QStringLiteral("x3"), QStringLiteral("Telegramma"), std::nullopt), std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(recommendationMatch(c.app, telegram), c.match) << c.name;
    }
}

// A program is offered only if it is visible, has an executable, has no rule yet and matches a
// catalogue row of the wanted mode. If several rows match, the category's rank decides and not the
// strength of the match.
TEST(SplitRecommendationRulesTest, CandidatesTakeTheBestCategoryAndSkipWhatIsNotEligible)
{
    SplitRecommendedCatalog catalog;
    // The program chat fits two rows: "chat" by its exact id and "chat_ai" by an alias. The second
    // wins although its match is weaker, because ai ranks ahead of messengers.
    catalog.apps = {
        recommended(QStringLiteral("chat"), QStringLiteral("Chat"), SplitRecommendedCategory::messengers),
        recommended(QStringLiteral("chat_ai"), QStringLiteral("Chat AI"), SplitRecommendedCategory::ai,
                    {QStringLiteral("chat")}),
        recommended(QStringLiteral("zoom"), QStringLiteral("Zoom"), SplitRecommendedCategory::video),
        recommended(QStringLiteral("steam"), QStringLiteral("Steam"), SplitRecommendedCategory::games, {},
                    SplitTunnelingMode::excludeFromVpn),
        recommended(QStringLiteral("alpha"), QStringLiteral("Alpha"), SplitRecommendedCategory::video),
        recommended(QStringLiteral("chrome"), QStringLiteral("Google Chrome"), SplitRecommendedCategory::video),
        recommended(QStringLiteral("ruled"), QStringLiteral("Ruled"), SplitRecommendedCategory::ai),
    };
    // Same name and path as the zoom entry below, so its visibility is what sets it apart.
    InstalledAppEntry hidden = installed(QStringLiteral("hidden_zoom"), QStringLiteral("Zoom"), QStringLiteral("C:\\Z\\Zoom.exe"));
    hidden.isVisibleToUser = false;
    // Three of these eight are expected back. chrome is missing from the result too, although it
    // has a catalogue row and an executable; its id is one that BrowserCatalog lists as a browser.
    const QList<InstalledAppEntry> apps = {
        installed(QStringLiteral("zoom"), QStringLiteral("Zoom"), QStringLiteral("C:\\Z\\Zoom.exe")),
        installed(QStringLiteral("alpha"), QStringLiteral("Alpha"), QStringLiteral("C:\\A\\Alpha.exe")),
        installed(QStringLiteral("chat"), QStringLiteral("Chat"), QStringLiteral("C:\\C\\Chat.exe")),
        installed(QStringLiteral("steam"), QStringLiteral("Steam"), QStringLiteral("C:\\S\\Steam.exe")), // other mode
        installed(QStringLiteral("noexe"), QStringLiteral("Zoom"), std::nullopt),                        // no executable
        installed(QStringLiteral("chrome"), QStringLiteral("Google Chrome"), QStringLiteral("C:\\G\\chrome.exe")),
        installed(QStringLiteral("ruled"), QStringLiteral("Ruled"), QStringLiteral("C:\\R\\Ruled.exe")), // already ruled
        hidden,
    };
    const auto candidates =
        recommendedCandidatesForMode(apps, {QStringLiteral("ruled")}, catalog, SplitTunnelingMode::includeToVpn);
    // Each pair is written as "program>recommendation", so one comparison checks the order and the
    // chosen row together. alpha comes out before zoom, while both input lists have zoom first.
    QStringList order;
    for (const auto &candidate : candidates) {
        order.append(candidate.app.appId + QLatin1Char('>') + candidate.recommendation.id);
    }
    // ai (10) before video (30); within a category by name.
    EXPECT_EQ(order, (QStringList{QStringLiteral("chat>chat_ai"), QStringLiteral("alpha>alpha"), QStringLiteral("zoom>zoom")}));
    // Stops the test here if the list is empty, as the next line reads its first element.
    ASSERT_FALSE(candidates.isEmpty());
    EXPECT_EQ(candidates[0].match, (SplitRecommendationMatch{Reason::term, QStringLiteral("chat")}));
    EXPECT_TRUE(recommendedCandidatesForMode(apps, {}, SplitRecommendedCatalog{}, SplitTunnelingMode::includeToVpn).isEmpty());
}

TEST(SplitRecommendationRulesTest, ReviewKeyAndCategoryRanks)
{
    SplitRecommendedCatalog catalog;
    catalog.version = QStringLiteral("v9");
    // The key joins version and mode, so each mode has its own review and a new catalogue version
    // asks for a new one. The mode's text is taken from splitTunnelingModeToJson, so this test
    // does not fix its spelling.
    EXPECT_EQ(recommendationReviewVersionKey(catalog, SplitTunnelingMode::includeToVpn),
              QStringLiteral("v9_") + splitTunnelingModeToJson(SplitTunnelingMode::includeToVpn));
    // Without a catalogue a fixed text takes the place of the version, and the mode is still
    // added.
    EXPECT_EQ(recommendationReviewVersionKey(std::nullopt, SplitTunnelingMode::excludeFromVpn),
              QStringLiteral("recommended_v3_review_") + splitTunnelingModeToJson(SplitTunnelingMode::excludeFromVpn));
    // A lower rank comes first in the candidate list.
    EXPECT_LT(recommendedCategoryRank(SplitRecommendedCategory::ai),
              recommendedCategoryRank(SplitRecommendedCategory::messengers));
    EXPECT_LT(recommendedCategoryRank(SplitRecommendedCategory::russianServices),
              recommendedCategoryRank(SplitRecommendedCategory::manualList));
}

TEST(SplitRecommendationRulesTest, SilentRefreshIsDueAfterFiveMinutes)
{
    // The two clocks read three hours apart on purpose, so a stamp measured against the wrong one
    // gives a wrong answer. The UTC stamp 11:55:01 is 299 s old by the UTC clock and not due, but
    // would be 11099 s old against 15:00.
    const QDateTime utcNow(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    const QDateTime localNow(QDate(2026, 3, 1), QTime(15, 0), Qt::LocalTime);
    // Microseconds are passed on their own because QTime goes no finer than milliseconds.
    const auto stamp = [](QTime time, bool utc, int microsecond = 0) {
        SplitDateTime value;
        value.date = QDate(2026, 3, 1);
        value.time = time;
        value.isUtc = utc;
        value.microsecond = microsecond;
        return value;
    };
    // The limit is 300 s and counts as due. One microsecond less, 299.999999 s, does not, so the
    // age must not be rounded up. A stamp from the future has a negative age, here -60 s, and is
    // not due; having no stamp at all is.
    const struct {
        const char *name;
        std::optional<SplitDateTime> last;
        bool due;
    } cases[] = {
        {"never", std::nullopt, true},
        {"local 299 s", stamp(QTime(14, 55, 1), false), false},
        {"local 300 s", stamp(QTime(14, 55, 0), false), true},
        {"local 300 s less a microsecond", stamp(QTime(14, 55, 0), false, 1), false},
        {"local in the future", stamp(QTime(15, 1), false), false},
        {"utc 300 s", stamp(QTime(11, 55), true), true},
        {"utc 299 s", stamp(QTime(11, 55, 1), true), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isSilentCatalogRefreshDue(c.last, utcNow, localNow), c.due) << c.name;
    }
}

} // namespace
} // namespace tovra
