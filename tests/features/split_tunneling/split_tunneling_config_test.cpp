/*
 * Checks how a split tunneling configuration becomes JSON text and is read back, how the dates and
 * Windows executable paths in it are understood, and which rules of a bucket are shown. A value of
 * the wrong JSON type makes the read throw, while a missing field, a null field or an unreadable
 * date takes a default. Defaulted dates take the current local time, so the tests that reach one
 * use a fixture that installs a manual clock as the scheduler. The date-text and path tests set
 * their inputs themselves and run without it.
 */
#include "engine/async/manual_scheduler.h"
#include "core/split_tunneling/split_tunneling_config.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovra {
namespace {

// Local time is 2026-01-01 15:00 (UTC+3) on the manual clock.
class SplitConfigTest : public ::testing::Test {
protected:
    void SetUp() override { Scheduler::setInstance(&clock); }
    // TearDown runs before the fixture's members are destroyed, so the pointer is cleared while
    // the clock still exists and a later test cannot reach a dead one.
    void TearDown() override { Scheduler::setInstance(nullptr); }

    static SplitTunnelingConfig read(const std::string &text) { return SplitTunnelingConfig::fromRawJson(QString::fromStdString(text)); }

    ManualScheduler clock;
};

// The clock's starting time as the writer prints it: three digits after the second and no zone
// suffix, because it is local time. It holds as long as a test does not advance the clock.
const QString kNow = QStringLiteral("2026-01-01T15:00:00.000");

// The whole text is compared, not single fields, so a renamed key, another key order or a changed
// default fails here. Both buckets start out equal, which is why one literal serves twice. Reading
// the text back must give an equal configuration, so nulls and empty lists have to survive the
// trip.
TEST_F(SplitConfigTest, InitialConfigurationHasTheExactStoredTextAndReadsBack)
{
    const QString text = SplitTunnelingConfig::initial().toRawJson();
    const QString emptyBucket = QStringLiteral(
        R"({"userRules":[],"recommendedRules":[],"pendingRecommendedRules":[],"dismissedRecommendedRuleIds":[],)"
        R"("lastRecommendedVersionApplied":null,"pendingRecommendedVersion":null})");
    EXPECT_EQ(text, QStringLiteral(R"({"isEnabled":false,"activeMode":"include_to_vpn","includeApps":)") + emptyBucket
                        + QStringLiteral(R"(,"excludeApps":)") + emptyBucket
                        + QStringLiteral(R"(,"installedApps":[],"discovery":{"newAppIds":[],"lastCatalogRefreshAt":null}})"));
    EXPECT_EQ(SplitTunnelingConfig::fromRawJson(text), SplitTunnelingConfig::initial());
}

TEST_F(SplitConfigTest, FullConfigurationKeepsKeyOrderAndSurvivesARoundTrip)
{
    InstalledAppEntry app;
    app.appId = QStringLiteral("telegram");
    app.displayName = QStringLiteral("Телеграм");
    app.platform = QStringLiteral("windows:start_menu");
    app.platformAppId = QStringLiteral("C:\\Apps\\Telegram.exe");
    app.executablePath = app.platformAppId;
    app.firstSeenAt = *SplitDateTime::parse(QStringLiteral("2025-02-03T04:05:06.789012"));
    app.lastSeenAt = *SplitDateTime::parse(QStringLiteral("2025-02-03T04:05:06Z"));
    SplitTunnelingConfig config;
    config.activeMode = SplitTunnelingMode::excludeFromVpn;
    // The rule takes its id, name and paths from the entry but not its dates: the text below has
    // createdAt and updatedAt at the clock's 15:00, not at the entry's 2025 times.
    config.excludeApps.userRules = {AppSplitRule::fromInstalledApp(app, SplitRuleSource::inverseImport)};
    config.excludeApps.dismissedRecommendedRuleIds = {QStringLiteral("steam")};
    config.excludeApps.lastRecommendedVersionApplied = QStringLiteral("v3");
    config.installedApps = {app};
    config.discovery.newAppIds = {QStringLiteral("telegram")};
    config.discovery.lastCatalogRefreshAt = SplitDateTime::now();

    const QString text = config.toRawJson();
    // Fragments of the text are matched because comparing parsed values could not show the key
    // order.
    EXPECT_TRUE(text.contains(QStringLiteral(
        R"({"appId":"telegram","displayName":"Телеграм","source":"inverse_import","createdAt":"2026-01-01T15:00:00.000",)"
        R"("updatedAt":"2026-01-01T15:00:00.000","platformAppId":"C:\\Apps\\Telegram.exe",)"
        R"("executablePath":"C:\\Apps\\Telegram.exe","isManualEntry":false})")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(
        R"("platform":"windows:start_menu","platformAppId":"C:\\Apps\\Telegram.exe","isSystemApp":false,)"
        R"("isVisibleToUser":true,"firstSeenAt":"2025-02-03T04:05:06.789012","lastSeenAt":"2025-02-03T04:05:06.000Z",)"
        R"("isNewSinceLastRefresh":false)")))
        << text.toStdString();
    EXPECT_EQ(SplitTunnelingConfig::fromRawJson(text), config);
    EXPECT_EQ(SplitTunnelingConfig::fromRawJson(text).toRawJson(), text);
}

TEST_F(SplitConfigTest, WrongTypesAndNonObjectElementsFailTheWholeRead)
{
    // Apart from the first, which is no JSON at all, each text has a wrong type in one place, from
    // the document itself down to a rule's field. A null list element, as in installedApps [null],
    // fails, although a null field would take its default. There is no partial result: one bad
    // element discards the whole configuration.
    const char *cases[] = {
        "not json",
        "[]",
        "\"text\"",
        "null",
        R"({"isEnabled":"true"})",
        R"({"activeMode":5})",
        R"({"includeApps":[]})",
        R"({"excludeApps":"x"})",
        R"({"installedApps":{}})",
        R"({"installedApps":[1]})",
        R"({"installedApps":[null]})",
        R"({"installedApps":[{"isVisibleToUser":"yes"}]})",
        R"({"installedApps":[{"platformAppId":7}]})",
        R"({"includeApps":{"userRules":["steam"]}})",
        R"({"includeApps":{"recommendedRules":{}}})",
        R"({"includeApps":{"pendingRecommendedRules":[[]]}})",
        R"({"includeApps":{"dismissedRecommendedRuleIds":"steam"}})",
        R"({"includeApps":{"lastRecommendedVersionApplied":3}})",
        R"({"excludeApps":{"userRules":[{"appId":5}]}})",
        R"({"excludeApps":{"userRules":[{"isManualEntry":"false"}]}})",
        R"({"excludeApps":{"userRules":[{"createdAt":12345}]}})",
        R"({"discovery":[]})",
        R"({"discovery":{"newAppIds":"a"}})",
        R"({"discovery":{"lastCatalogRefreshAt":false}})",
    };
    for (const char *text : cases) {
        EXPECT_THROW(read(text), SplitConfigFormatException) << text;
    }
}

TEST_F(SplitConfigTest, MissingNullAndUnknownFieldsTakeTheirDefaults)
{
    // Mode names are matched with their case, so EXCLUDE_FROM_VPN counts as unknown and gives
    // includeToVpn instead of an error. Empty objects in the lists are legal and yield entries
    // made up of defaults.
    const auto config = read(R"({"isEnabled":null,"activeMode":"EXCLUDE_FROM_VPN","includeApps":null,"extra":1,)"
                             R"("installedApps":[{}],"excludeApps":{"userRules":[{}]},"discovery":{}})");
    EXPECT_FALSE(config.isEnabled);
    EXPECT_EQ(config.activeMode, SplitTunnelingMode::includeToVpn);
    EXPECT_EQ(config.includeApps, SplitRuleBucket());
    ASSERT_EQ(config.installedApps.size(), 1);
    const InstalledAppEntry &app = config.installedApps[0];
    EXPECT_EQ(app.appId, QString());
    EXPECT_FALSE(app.isSystemApp);
    EXPECT_TRUE(app.isVisibleToUser);
    EXPECT_EQ(app.firstSeenAt.toIsoString(), kNow);
    EXPECT_FALSE(app.platformAppId.has_value());
    const AppSplitRule &rule = config.excludeApps.userRules[0];
    EXPECT_EQ(rule.source, SplitRuleSource::user);
    EXPECT_EQ(rule.createdAt.toIsoString(), kNow);
    EXPECT_FALSE(rule.isManualEntry);
    EXPECT_FALSE(config.discovery.lastCatalogRefreshAt.has_value());
    // The unknown key was accepted on reading but is not carried along, so the next save drops it.
    EXPECT_FALSE(config.toRawJson().contains(QStringLiteral("extra")));

    EXPECT_EQ(read(R"({"activeMode":"exclude_from_vpn"})").activeMode, SplitTunnelingMode::excludeFromVpn);
    EXPECT_EQ(read(R"({"activeMode":"other"})").activeMode, SplitTunnelingMode::includeToVpn);
}

TEST_F(SplitConfigTest, RuleSourcesAndIdTextForms)
{
    // Source names are case-sensitive too, and an unknown one becomes user rather than failing. Id
    // lists are lenient in another way: an element that is not a string is kept as its JSON text,
    // so 2.5 becomes "2.5" and true becomes "true", while userRules would reject such an element.
    const auto config = read(R"({"includeApps":{"userRules":[{"source":"recommended"},{"source":"inverse_import"},)"
                             R"({"source":"RECOMMENDED"}],"dismissedRecommendedRuleIds":[1,"steam",2.5,true]},)"
                             R"("discovery":{"newAppIds":[7,"discord"]}})");
    const auto &rules = config.includeApps.userRules;
    EXPECT_EQ(rules[0].source, SplitRuleSource::recommended);
    EXPECT_EQ(rules[1].source, SplitRuleSource::inverseImport);
    EXPECT_EQ(rules[2].source, SplitRuleSource::user);
    EXPECT_EQ(config.includeApps.dismissedRecommendedRuleIds,
              (QStringList{QStringLiteral("1"), QStringLiteral("steam"), QStringLiteral("2.5"), QStringLiteral("true")}));
    EXPECT_EQ(config.discovery.newAppIds, (QStringList{QStringLiteral("7"), QStringLiteral("discord")}));
}

TEST_F(SplitConfigTest, LegacyPlatformAppIdIsDerivedOnlyWhenTheKeyIsAbsent)
{
    struct Case {
        const char *rule;
        std::optional<QString> platformAppId;
        std::optional<QString> executablePath;
    };
    // For a rule, the trimmed executablePath comes first, and the appId is the fallback when it
    // looks like a package name: org.telegram.messenger is taken, telegram is not. A path of
    // blanks counts as no path, so a.b is used. An explicit null is treated like a missing key.
    // The stored executablePath keeps its blanks, since trimming applies to the derived value. The
    // doubled backslashes inside the raw literals are JSON escapes.
    const Case rules[] = {
        {R"({"appId":"x","executablePath":"  C:\\A\\x.exe  "})", QStringLiteral("C:\\A\\x.exe"), QStringLiteral("  C:\\A\\x.exe  ")},
        {R"({"appId":" org.telegram.messenger "})", QStringLiteral("org.telegram.messenger"), std::nullopt},
        {R"({"appId":"telegram"})", std::nullopt, std::nullopt},
        {R"({"appId":"a.b","executablePath":"   "})", QStringLiteral("a.b"), QStringLiteral("   ")},
        {R"({"appId":"a.b","platformAppId":null})", QStringLiteral("a.b"), std::nullopt},
        {R"({"appId":"a.b","platformAppId":""})", QString(), std::nullopt},
    };
    for (const Case &c : rules) {
        const auto config = read(std::string(R"({"includeApps":{"userRules":[)") + c.rule + "]}}");
        EXPECT_EQ(config.includeApps.userRules[0].platformAppId, c.platformAppId) << c.rule;
        EXPECT_EQ(config.includeApps.userRules[0].executablePath, c.executablePath) << c.rule;
    }

    struct AppCase {
        const char *app;
        std::optional<QString> platformAppId;
    };
    // For an installed application the platform picks the source, compared without case or
    // surrounding blanks. Windows uses the trimmed executable path. Android uses a dotted appId
    // and ignores the path, so com.vk.app is taken and vk gives nothing. Linux derives nothing. A
    // platformAppId that is present is kept as it stands, trailing blank included.
    const AppCase apps[] = {
        {R"({"platform":"WINDOWS:start_menu","appId":"x","executablePath":" C:\\x.exe "})", QStringLiteral("C:\\x.exe")},
        {R"({"platform":"windows","appId":"x"})", std::nullopt},
        {R"({"platform":" Android ","appId":"com.vk.app","executablePath":"C:\\x.exe"})", QStringLiteral("com.vk.app")},
        {R"({"platform":"android","appId":"vk","executablePath":"C:\\x.exe"})", std::nullopt},
        {R"({"platform":"linux","appId":"a.b","executablePath":"C:\\x.exe"})", std::nullopt},
        {R"({"platform":"linux","platformAppId":"kept as is "})", QStringLiteral("kept as is ")},
    };
    for (const AppCase &c : apps) {
        const auto config = read(std::string(R"({"installedApps":[)") + c.app + "]}");
        EXPECT_EQ(config.installedApps[0].platformAppId, c.platformAppId) << c.app;
    }
}

TEST_F(SplitConfigTest, DatesKeepMicrosecondsAndZonesAndNeverFail)
{
    struct Case {
        const char *stored;
        QString written;
    };
    // Digits past the sixth are cut, not rounded: .1234567 becomes .123456. Three digits are
    // written when the fraction is whole milliseconds, otherwise six. A zone offset is converted
    // to UTC, so 01:06:07 at +02:30 becomes 22:36:07Z on the day before; a text with no zone stays
    // local. An impossible date such as 2025-02-30, or a trailing line break, gives the current
    // time.
    const Case cases[] = {
        {"2025-03-04T05:06:07.123456", QStringLiteral("2025-03-04T05:06:07.123456")},
        {"2025-03-04T05:06:07.123000", QStringLiteral("2025-03-04T05:06:07.123")},
        {"2025-03-04T05:06:07.1234567", QStringLiteral("2025-03-04T05:06:07.123456")},
        {"2025-03-04T05:06:07.5", QStringLiteral("2025-03-04T05:06:07.500")},
        {"2025-03-04", QStringLiteral("2025-03-04T00:00:00.000")},
        {"2025-03-04 05:06", QStringLiteral("2025-03-04T05:06:00.000")},
        {"20250304T050607", QStringLiteral("2025-03-04T05:06:07.000")},
        {"2025-03-04T05:06:07Z", QStringLiteral("2025-03-04T05:06:07.000Z")},
        {"2025-03-04T01:06:07.000001+02:30", QStringLiteral("2025-03-03T22:36:07.000001Z")},
        {"2025-03-04T05:06:07-0100", QStringLiteral("2025-03-04T06:06:07.000Z")},
        {"2025-13-04T05:06:07", kNow},
        {"2025-02-30", kNow},
        {"2025-03-04T25:00:00", kNow},
        {"yesterday", kNow},
        {"", kNow},
        {"2025-03-04T05:06:07\n", kNow},
    };
    for (const Case &c : cases) {
        // The nested braces make an object with one member, so updatedAt is missing in each round
        // and must come from the clock.
        nlohmann::ordered_json rule = {{"createdAt", c.stored}};
        const auto parsed = AppSplitRule::fromJson(rule);
        EXPECT_EQ(parsed.createdAt.toIsoString(), c.written) << c.stored;
        EXPECT_EQ(parsed.updatedAt.toIsoString(), kNow) << "missing updatedAt";
    }
    // The refresh time is optional, so an unreadable text leaves it empty instead of taking the
    // current time as createdAt does.
    EXPECT_FALSE(read(R"({"discovery":{"lastCatalogRefreshAt":"soon"}})").discovery.lastCatalogRefreshAt.has_value());
    EXPECT_EQ(read(R"({"discovery":{"lastCatalogRefreshAt":"2025-01-02"}})").discovery.lastCatalogRefreshAt->toIsoString(),
              QStringLiteral("2025-01-02T00:00:00.000"));
}

TEST(SplitDateTimeText, EveryYearTheDateTakesIsWrittenSoThatItReadsBack)
{
    struct Case {
        int year;
        const char *written; // the date part
    };
    // Years are padded with zeros to four digits and longer ones are written in full, with the
    // minus sign in front: 999 gives 0999 and -1 gives -0001. QDate has no year 0, so the table
    // steps from -1 to 1.
    const Case cases[] = {
        {-1, "-0001-06-15"},       {-9999, "-9999-06-15"}, {-10000, "-10000-06-15"},
        {1, "0001-06-15"},         {999, "0999-06-15"},    {2025, "2025-06-15"},
        {10000, "10000-06-15"},    {1234567, "1234567-06-15"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.year);
        SplitDateTime value;
        value.date = QDate(c.year, 6, 15);
        ASSERT_TRUE(value.date.isValid());
        value.time = QTime(7, 8, 9, 10);
        value.microsecond = 11;
        const QString text = value.toIsoString();
        EXPECT_EQ(text, QString::fromLatin1(c.written) + QStringLiteral("T07:08:09.010011"));
        EXPECT_EQ(SplitDateTime::parse(text), value);
        value.isUtc = true;
        EXPECT_EQ(SplitDateTime::parse(value.toIsoString()), value);
    }
    // The widest years the date type holds still come back, in local time and in UTC.
    for (const int year : {std::numeric_limits<int>::max(), std::numeric_limits<int>::min() + 1, 300000000}) {
        SplitDateTime value;
        value.date = QDate(year, 12, 31);
        value.time = QTime(23, 59, 59, 999);
        if (!value.date.isValid()) {
            continue;
        }
        EXPECT_EQ(SplitDateTime::parse(value.toIsoString()), value) << year;
        value.isUtc = true;
        EXPECT_EQ(SplitDateTime::parse(value.toIsoString()), value) << year;
    }
}

AppSplitRule rule(const char *id, SplitRuleSource source = SplitRuleSource::user, const char *name = "")
{
    AppSplitRule r;
    r.appId = QString::fromUtf8(id);
    r.displayName = QString::fromUtf8(name);
    r.source = source;
    return r;
}

// Gives id:name, or the bare id without a name, so that one list shows both the order of the rules
// and which of several duplicates won.
QStringList idsOf(const QList<AppSplitRule> &rules)
{
    QStringList ids;
    for (const auto &r : rules) {
        ids.append(r.appId + (r.displayName.isEmpty() ? QString() : QLatin1Char(':') + r.displayName));
    }
    return ids;
}

TEST_F(SplitConfigTest, VisibleRulesPutUserRulesInTheRecommendedPlaceAndDropDismissed)
{
    SplitRuleBucket bucket;
    bucket.recommendedRules = {rule("steam", SplitRuleSource::recommended), rule("discord", SplitRuleSource::recommended, "rec")};
    bucket.dismissedRecommendedRuleIds = {QStringLiteral("steam")};
    // steam is dismissed and drops out. discord keeps its recommended place but shows the user's
    // rule. The remaining user rules follow in order of first appearance, and a repeated id keeps
    // the first position with the last content, so chrome:second stands before opera.
    bucket.userRules = {rule("chrome", SplitRuleSource::user, "first"), rule("discord", SplitRuleSource::user, "user"),
                        rule("opera"), rule("chrome", SplitRuleSource::user, "second")};
    EXPECT_EQ(idsOf(bucket.visibleRules()),
              (QStringList{QStringLiteral("discord:user"), QStringLiteral("chrome:second"), QStringLiteral("opera")}));
    EXPECT_TRUE(SplitRuleBucket().visibleRules().isEmpty());
}

TEST_F(SplitConfigTest, BucketCopyClearFlagsWinOverGivenVersions)
{
    SplitRuleBucket bucket;
    bucket.lastRecommendedVersionApplied = QStringLiteral("old");
    bucket.pendingRecommendedVersion = QStringLiteral("pending");
    // An empty optional means that the field is not being changed, so it cannot erase a version.
    // The clear flags do that, and they win even when a new value is given along with them.
    EXPECT_EQ(bucket.copyWith({.lastRecommendedVersionApplied = std::nullopt}).lastRecommendedVersionApplied, QStringLiteral("old"));
    EXPECT_EQ(bucket.copyWith({.lastRecommendedVersionApplied = QStringLiteral("new")}).lastRecommendedVersionApplied,
              QStringLiteral("new"));
    const auto cleared = bucket.copyWith({.lastRecommendedVersionApplied = QStringLiteral("new"),
                                          .clearLastRecommendedVersionApplied = true,
                                          .clearPendingRecommendedVersion = true});
    EXPECT_FALSE(cleared.lastRecommendedVersionApplied.has_value());
    EXPECT_FALSE(cleared.pendingRecommendedVersion.has_value());
    EXPECT_EQ(bucket.copyWith({}).pendingRecommendedVersion, QStringLiteral("pending"));
}

TEST(WindowsExecutablePath, NormalisesOnlyAbsoluteExecutablePaths)
{
    struct Case {
        const char *input;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {R"(C:\Program Files\App\app.exe)", QStringLiteral(R"(C:\Program Files\App\app.exe)")},
        {"  d:/games/Game.EXE  ", QStringLiteral("d:/games/Game.EXE")},
        {R"("C:\Apps\Tool.exe",0)", QStringLiteral(R"(C:\Apps\Tool.exe)")},
        {R"("C:\Apps\Tool.exe" , -12)", QStringLiteral(R"(C:\Apps\Tool.exe)")},
        {R"(C:\Apps\Tool.exe,3)", QStringLiteral(R"(C:\Apps\Tool.exe)")},
        {R"("C:\Apps\Tool.exe")", QStringLiteral(R"(C:\Apps\Tool.exe)")},
        {R"(\\server\share\app.exe)", QStringLiteral(R"(\\server\share\app.exe)")},
        {R"(C:\My.exe Folder\real.exe)", QStringLiteral(R"(C:\My.exe Folder\real.exe)")},
        {"app.exe", std::nullopt},
        {R"(%ProgramFiles%\App\app.exe)", std::nullopt},
        {R"(C:\App\app.exe --minimized)", std::nullopt},
        {R"(C:\a.exe -x b.exe)", std::nullopt},
        {R"(C:\a.exe /x b.exe)", std::nullopt},
        {R"("C:\a.exe" -x b.exe)", std::nullopt},
        {R"(C:\a.exe --log C:\logs\b.exe)", std::nullopt},
        {R"("C:\a.exe" "C:\b.exe")", std::nullopt},
        {R"(C:\a.exe --out=C:\b.exe)", std::nullopt},
        {R"("C:\a.exe --out=C:\b.exe",0)", std::nullopt},
        {R"(C:\a.exe -o D:/x/b.exe)", std::nullopt},
        {R"(\\server\share\a.exe --out=C:\b.exe)", std::nullopt},
        {R"(C:\a:b\app.exe)", std::nullopt},
        {R"(\\?\C:\Apps\steam.exe)", QStringLiteral(R"(C:\Apps\steam.exe)")},
        {R"(\\.\C:\Apps\steam.exe)", QStringLiteral(R"(C:\Apps\steam.exe)")},
        {R"("\\?\d:\Games\Game.EXE",0)", QStringLiteral(R"(d:\Games\Game.EXE)")},
        {R"(\\?\UNC\server\share\app.exe)", QStringLiteral(R"(\\server\share\app.exe)")},
        {R"(\\.\unc\server\share\app.exe)", QStringLiteral(R"(\\server\share\app.exe)")},
        {R"(\\?\C:\a.exe --out=C:\b.exe)", std::nullopt},
        {R"(\\?\C:\a:b\app.exe)", std::nullopt},
        {R"(\\?\UNC\server\share\a.exe --out=C:\b.exe)", std::nullopt},
        {R"(\\?\UNC\C:\app.exe)", std::nullopt},
        {R"(\\?\C:app.exe)", std::nullopt},
        {R"(\\?\C:/Apps/steam.exe)", std::nullopt},
        {R"(C:\Apps\Tool.exe ,0)", QStringLiteral(R"(C:\Apps\Tool.exe)")},
        {R"(C:\App\app.dll)", std::nullopt},
        {R"(C:\App\app.exe.bak)", std::nullopt},
        {"C:app.exe", std::nullopt},
        {R"(\single\app.exe)", std::nullopt},
        {R"(C:\App\app.exe,)", std::nullopt},
        {"C:\\App\\app.exe\nC:\\x.exe", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {R"("")", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(normalizeWindowsExecutablePath(QString::fromUtf8(c.input)), c.expected) << c.input;
    }
    EXPECT_EQ(normalizeWindowsExecutablePath(std::nullopt), std::nullopt);

    InstalledAppEntry entry;
    entry.executablePath = QStringLiteral("relative.exe");
    // The relative executablePath cannot be used, so the lookup falls through to platformAppId,
    // where the quotes and the icon index are removed. Once a package name replaces that, neither
    // field holds an absolute .exe path and the entry is not routable.
    entry.platformAppId = QStringLiteral("\"C:\\A\\b.exe\",1");
    EXPECT_EQ(windowsExecutablePathForApp(entry), QStringLiteral("C:\\A\\b.exe"));
    EXPECT_TRUE(isWindowsAppRoutable(entry));
    entry.platformAppId = QStringLiteral("com.example.app");
    EXPECT_FALSE(isWindowsAppRoutable(entry));
}

} // namespace
} // namespace tovra
