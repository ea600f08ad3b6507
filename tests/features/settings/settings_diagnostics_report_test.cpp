/*
 * Checks the plain-text diagnostics report line by line, first from default settings and then from
 * stored choices. A test writes raw keys into the fake platform's settings, then reportLines()
 * loads the two process-wide states and renders them with a fixed time. Keys therefore have to be
 * written before the first reportLines() call in a test. The time format is checked separately,
 * without the fixture.
 */
#include "features/settings/data/settings_diagnostics_report.h"

#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

class DiagnosticsReportTest : public ::testing::Test {
protected:
    QStringList reportLines()
    {
        LocalSettingsState &settings = LocalSettingsState::instance();
        SplitTunnelingState &split = SplitTunnelingState::instance();
        runSync(settings.ensureLoaded());
        runSync(split.ensureLoaded());
        // A fixed local time lets the Generated line be compared exactly; 42 ms must come out
        // padded, as .042.
        const QDateTime at(QDate(2026, 12, 15), QTime(9, 5, 7, 42));
        // A trailing newline in the report would add an empty last element here, so the size
        // checks also catch that.
        return settingsDiagnosticsReport(settings, split, at).split(QLatin1Char('\n'));
    }

    TempDir dir;
    FakePlatform platform{dir.path()};
    // Members are destroyed in reverse order, so the guard goes while the platform and its
    // directory still exist.
    ProcessWideStateGuard processWide;
};

TEST_F(DiagnosticsReportTest, DefaultsGiveTheFixedTwentyLines)
{
    // Older builds stored these switches as on; the report says what is offered.
    platform.settings.setBool(QStringLiteral("settings_kill_switch"), true);
    platform.settings.setBool(QStringLiteral("settings_game_mode"), true);
    // List equality covers order and length too, so adding, moving or rewording a report line
    // means updating this list and the indexes used in the next test.
    const QStringList expected{
        QStringLiteral("Tovra diagnostics"),
        QStringLiteral("Generated: 2026-12-15T09:05:07.042"),
        QStringLiteral("Platform: windows"),
        QStringLiteral("Language: ru"),
        QStringLiteral("Theme: dark"),
        QStringLiteral("Auto-connect: false"),
        QStringLiteral("Launch on startup: false"),
        QStringLiteral("Kill switch setting: false"),
        QStringLiteral("Game mode setting: false"),
        QStringLiteral("Resilient connection preference: false"),
        QStringLiteral("Connection mode: standard"),
        QStringLiteral("Notifications: true"),
        QStringLiteral("Default server: auto"),
        QStringLiteral("Protocol: vless_reality"),
        QStringLiteral("DNS: automatic"),
        QStringLiteral("App filtering active: false"),
        QStringLiteral("Filtering mode: includeToVpn"),
        QStringLiteral("Filtering include rules: 0"),
        QStringLiteral("Filtering exclude rules: 0"),
        QStringLiteral("Installed app catalog entries: 0"),
    };
    EXPECT_EQ(reportLines(), expected);
}

TEST_F(DiagnosticsReportTest, StoredChoicesAppearByTheirKeysWhateverTheLanguage)
{
    // This one flag shows up in two lines: the preference at index 9 and the connection mode at
    // index 10.
    platform.settings.setBool(QStringLiteral("settings_resilient_connection"), true);
    platform.settings.setBool(QStringLiteral("settings_auto_connect"), true);
    platform.settings.setBool(QStringLiteral("settings_notifications_enabled"), false);
    platform.settings.setString(QStringLiteral("settings_default_server"), QStringLiteral("node_cascade_de"));
    platform.settings.setString(QStringLiteral("settings_dns_mode"), QStringLiteral("adguard"));
    platform.settings.setString(QStringLiteral("settings_theme_mode"), QStringLiteral("light"));
    platform.settings.setString(QStringLiteral("settings_language"), QStringLiteral("pt"));
    const QStringList lines = reportLines();
    // Stops the test here on a short report, before the indexing below could run past the end.
    ASSERT_EQ(lines.size(), 20);
    EXPECT_EQ(lines[3], QStringLiteral("Language: pt"));
    EXPECT_EQ(lines[4], QStringLiteral("Theme: light"));
    EXPECT_EQ(lines[5], QStringLiteral("Auto-connect: true"));
    EXPECT_EQ(lines[9], QStringLiteral("Resilient connection preference: true"));
    EXPECT_EQ(lines[10], QStringLiteral("Connection mode: resilient_xhttp_reality"));
    EXPECT_EQ(lines[11], QStringLiteral("Notifications: false"));
    EXPECT_EQ(lines[12], QStringLiteral("Default server: node_cascade_de"));
    EXPECT_EQ(lines[14], QStringLiteral("DNS: adguard"));

    (void)runSync(LocalSettingsState::instance().setDefaultServer(LocalDefaultServer::germany));
    // The second report goes through the same state instance, so it must show the new choice in
    // place of the stored node id.
    EXPECT_EQ(reportLines()[12], QStringLiteral("Default server: germany"));
}

TEST(DiagnosticsReportTimeTest, MillisecondsAlwaysAndNoZone)
{
    EXPECT_EQ(diagnosticsReportTime(QDateTime(QDate(2027, 1, 2), QTime(23, 59, 59, 0))),
              QStringLiteral("2027-01-02T23:59:59.000"));
    // Qt's own ISO format would end a UTC time with Z; the expected text has no suffix, just like
    // the local time above.
    EXPECT_EQ(diagnosticsReportTime(QDateTime(QDate(2027, 1, 2), QTime(0, 0, 1, 999), Qt::UTC)),
              QStringLiteral("2027-01-02T00:00:01.999"));
}

} // namespace
} // namespace tovra
