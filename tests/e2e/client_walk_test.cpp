// The whole client, driven as a user would, from registration to the tray's Exit.
// Offscreen in-process; the same walk on a real X display (Xvfb) leaves a picture
// of each step under <build>/e2e-screens/.
#include "tests/e2e/client_walk_rig.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// The steps share one rig and build on each other, so their order matters: signIn needs the
// account that signUp made, and the reset is checked against the game rule and the server chosen
// before it. Each rig call sits in ASSERT_NO_FATAL_FAILURE because a fatal failure inside a helper
// only returns from that helper; without the wrapper the walk would go on from a screen it had not
// reached.
TEST(ClientWalk, FromRegistrationThroughATunnelDayToTheTraysExit)
{
    ClientWalkRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    const QString email = QStringLiteral("walker@example.com");
    const QString password = QStringLiteral("walk-the-tunnel-42");
    const QString game = QStringLiteral("walk-game.exe");
    ASSERT_NO_FATAL_FAILURE(rig.signUp(email, QStringLiteral("walker"), password));
    ASSERT_NO_FATAL_FAILURE(rig.signOut());
    ASSERT_NO_FATAL_FAILURE(rig.signIn(email, password));

    // What each tab shows a new account on a trial it has not taken yet.
    const QString theme = qEnvironmentVariable("TOVRA_E2E_THEME", QStringLiteral("dark")) == QLatin1String("light")
        ? QStringLiteral("Light")
        : QStringLiteral("Dark");
    // Home is the last row, so the loop leaves the walk on the home tab for the bell and server
    // steps that follow.
    const struct {
        MainShellScreen::Tab tab;
        QStringList texts;
    } tabs[] = {
        {MainShellScreen::plans,
         {"Plans", "Trial period", "Can be activated for 7 days.", "Activate trial period", "Premium", "Family Premium",
          "Buy", "Customize plan"}},
        {MainShellScreen::settings,
         {"Settings", "Connection", "App filtering", "Auto-connect", "Server", "Auto-select", "Protocol",
          "VLESS + REALITY", "DNS", "Automatic", "Language", "English", "Theme", theme, "Check IP", "Tovra updates",
          "Copy logs", "Reset VPN settings"}},
        {MainShellScreen::profile,
         {"Profile", "walker", email, "Trial period", "Devices and family", "Support", "Sign out"}},
        {MainShellScreen::home, {"Get access", "Trial available", "Auto-select", "Filtering"}},
    };
    for (const auto &[tab, texts] : tabs) {
        ASSERT_NO_FATAL_FAILURE(rig.openTab(tab));
        // An EXPECT, so that one missing text is reported with its tab number and the remaining
        // tabs are still looked at.
        EXPECT_TRUE(rig.shows(texts)) << "tab " << tab;
    }
    EXPECT_EQ(rig.bellBadge(), QStringLiteral("1")) << "the notice every new account has is unread";
    ASSERT_NO_FATAL_FAILURE(rig.openNotificationsAndBack());
    const QString server = QStringLiteral("Poland");
    ASSERT_NO_FATAL_FAILURE(rig.pickServer(server));

    ASSERT_NO_FATAL_FAILURE(rig.connect());
    ASSERT_NO_FATAL_FAILURE(rig.addSplitRuleWhileConnected(game));
    ASSERT_NO_FATAL_FAILURE(rig.loseAndRegainNetwork());

    ASSERT_NO_FATAL_FAILURE(rig.openSupportTicketAndReceiveAnswer(QStringLiteral("The tunnel walk"),
                                                                  QStringLiteral("Does the walk reach support?")));
    ASSERT_NO_FATAL_FAILURE(rig.checkForUpdate());
    ASSERT_NO_FATAL_FAILURE(rig.checkIp());
    ASSERT_NO_FATAL_FAILURE(rig.copyDiagnosticsReport(game));
    // Takes the same game and server that were given to addSplitRuleWhileConnected and pickServer,
    // so the reset has real changes to undo.
    ASSERT_NO_FATAL_FAILURE(rig.resetVpnSettings(game, server));
    ASSERT_NO_FATAL_FAILURE(rig.exitThroughTray());

    // The second start keeps what the first one left: the trial, the reset server.
    ASSERT_NO_FATAL_FAILURE(rig.restart());
    // "Auto-select" has to be back although Poland was picked in the first run, which shows that
    // the reset itself outlived the restart.
    EXPECT_TRUE(rig.shows({"Not protected", "Auto-select", "Trial period"}));
    ASSERT_NO_FATAL_FAILURE(rig.openTab(MainShellScreen::profile));
    EXPECT_TRUE(rig.shows({"walker", email}));
    ASSERT_NO_FATAL_FAILURE(rig.signOutWithTheBackendDown());

    // Both checks look back over the whole walk, restart included, so they come last. An empty
    // string means that no false sighting was recorded.
    EXPECT_EQ(rig.falseConnectedSighting(), QString()) << "the screen said Protected while the tunnel was not up";
    EXPECT_TRUE(rig.clientFilesHoldNoSecret());
}

// A display of the test's own: Xvfb picks a free display number and prints it once
// it accepts clients.
QString startXvfb(QProcess &xvfb, QString *why)
{
    // An empty path means that the program is not on the search path. In this function an empty
    // return value is the sign of failure, and the reason goes into why.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        *why = QStringLiteral("Xvfb is not installed (scripts/install-deps installs it)");
        return {};
    }
    // With -displayfd 1 the server writes its display number to standard output, which QProcess
    // hands to the loop below. It gets one screen of 1280 by 1024 at 24 bits and does not listen
    // on TCP.
    xvfb.start(program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QByteArray out;
    QDeadlineTimer deadline(30000);
    // Waits for the newline and not just for some bytes, because the number may arrive in pieces:
    // "1" and then "02\n" must be read as 102. The loop also ends when the server exits or 30
    // seconds are over.
    while (!out.contains('\n') && xvfb.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        // The lower bound of 1 ms keeps the wait positive if the deadline runs out between the
        // loop's check and this call.
        xvfb.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        out += xvfb.readAllStandardOutput();
    }
    // Covers both an early exit and a timeout without output; what the server wrote to standard
    // error becomes part of the reason.
    if (out.trimmed().isEmpty()) {
        *why = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(xvfb.readAllStandardError());
        return {};
    }
    // Turns the output "99\n" into ":99", the form that DISPLAY takes for a local server.
    return QLatin1Char(':') + QString::fromLatin1(out.trimmed());
}

// The walk above, as its own child on a real display, in both themes.
TEST(ClientWalk, OnARealDisplayEachStepLeavesAPicture)
{
    // The loop below sets this variable for each child walk, so a process that finds it set is not
    // to start a display and children of its own.
    if (qEnvironmentVariableIsSet("TOVRA_E2E_SCREENS")) {
        GTEST_SKIP() << "this is the child run";
    }
    // A local of the test, so a failed ASSERT that returns early still ends the server: the
    // destructor of QProcess kills a process that is running.
    QProcess xvfb;
    QString why;
    const QString display = startXvfb(xvfb, &why);
    if (display.isEmpty()) {
        // Without a display the test is skipped, not failed, so a machine that lacks Xvfb can
        // still run the suite.
        GTEST_SKIP() << why.toStdString();
    }
    const QString build = qEnvironmentVariable("TOVRA_TEST_BINARY_DIR", QCoreApplication::applicationDirPath());
    const QStringList themes = {QStringLiteral("dark"), QStringLiteral("light")};
    for (const QString &theme : themes) {
        SCOPED_TRACE(theme.toStdString());
        const QString screens = QDir(build).filePath(QStringLiteral("e2e-screens/") + theme);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display);
        // Removed so that nothing in the child finds the Wayland session of the desktop the tests
        // were started from.
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("TOVRA_E2E_SCREENS"), screens);
        env.insert(QStringLiteral("TOVRA_E2E_THEME"), theme);
        QProcess walk;
        walk.setProcessEnvironment(env);
        // Puts standard output and standard error into one stream, so the failure messages below
        // show both in the order they came.
        walk.setProcessChannelMode(QProcess::MergedChannels);
        // The child is this same test binary, narrowed by the filter to the walk above; the
        // environment alone tells it the display, the theme and where its pictures go.
        walk.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=ClientWalk.FromRegistrationThroughATunnelDayToTheTraysExit")});
        ASSERT_TRUE(walk.waitForStarted(10000));
        const bool ended = walk.waitForFinished(280000);
        // Read before a child that hangs is killed, so a timeout is reported together with what
        // the walk had printed so far.
        const QByteArray output = walk.readAll();
        if (!ended) {
            walk.kill();
            walk.waitForFinished(10000);
        }
        ASSERT_TRUE(ended) << output.toStdString();
        EXPECT_EQ(walk.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(walk.exitCode(), 0) << output.toStdString();
        EXPECT_GE(QDir(screens).entryList({QStringLiteral("*.png")}, QDir::Files).size(), 20) << screens.toStdString();
    }
    // One server serves both themes, so it is stopped only after the loop.
    xvfb.terminate();
    xvfb.waitForFinished(5000);
}

} // namespace
} // namespace tovra
