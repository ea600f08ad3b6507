/*
 * Opens the splash screen against a scripted backend and checks where its look at the saved
 * session leads: to the sign-in screen, to the main shell, or to an error view with Retry. Each
 * test first sets up the stored session and the replies, then opens the splash, since the screen
 * starts its check unprompted, and pumps the event loop until the result shows. Storage, backend
 * and navigator come from the fixture and live through a whole test, so a test that loops over
 * cases resets them between rounds. Held replies stop the check midway.
 */
#include "features/splash/presentation/splash_screen.h"

#include "core/api/backend_api_exception.h"
#include "features/auth/presentation/auth_screen.h"
#include "features/shell/presentation/main_shell_screen.h"
#include "tests/features/shell/shell_fixture.h"

namespace tovra {
namespace {

class SplashScreenTest : public ShellScreensTest {
protected:
    // isVisibleTo() asks whether the widget would show if the splash were shown, so the answer
    // does not depend on the window being on screen.
    static bool showsProgress(SplashScreen *splash)
    {
        return splash->findChild<QWidget *>(QStringLiteral("splashProgress"))->isVisibleTo(splash);
    }
    static QPushButton *retry(SplashScreen *splash)
    {
        return splash->findChild<QPushButton *>(QStringLiteral("splashRetry"));
    }
};

// The body of a successful /api/auth/me. Its id, email and name are the ones signIn() stores by
// default, so the reply describes the same user.
const char *const kMeReply = R"({"user":{"id":"u1","email":"ann@example.com","username":"Ann"}})";

// The rule behind the table: a session goes only when the backend refuses both it and its refresh,
// or when it was not complete to begin with. A 500, a reset connection or a time-out says nothing
// about the session, so the user keeps it and gets the shell.
TEST_F(SplashScreenTest, EachRestoreOutcomeOpensItsScreen)
{
    enum class Next { signIn, shell };
    struct Case {
        const char *name;
        bool signedIn;
        // Signed in, but with the device id taken away again: the splash must then go to sign-in
        // without asking the backend.
        bool withoutDevice;
        std::function<void(FakeBackend &)> script;
        int advanceMs; // virtual time for the restore to end (the client's 20 s time-out)
        Next next;
        bool sendsRestore;
        // What isAuthorized() must say once the splash has left.
        bool sessionKept;
    };
    const std::vector<Case> cases = {
        {"nobody signed in", false, false, nullptr, 0, Next::signIn, false, false},
        {"no device id", true, true, nullptr, 0, Next::signIn, false, false},
        {"accepted", true, false, [](FakeBackend &b) { b.onJson("GET", "/api/auth/me", 200, kMeReply); }, 0,
         Next::shell, true, true},
        {"401 and the refresh fails",
         true, false,
         [](FakeBackend &b) {
             b.onJson("GET", "/api/auth/me", 401, R"({"code":"UNAUTHORIZED"})");
             b.onJson("POST", "/api/auth/refresh", 401, R"({"code":"REFRESH_INVALID"})");
         },
         0, Next::signIn, true, false},
        {"401 and the saved sign-in cannot be removed",
         true, false,
         [this](FakeBackend &b) {
             b.onJson("GET", "/api/auth/me", 401, R"({"code":"UNAUTHORIZED"})");
             b.onJson("POST", "/api/auth/refresh", 401, R"({"code":"REFRESH_INVALID"})");
             // Both token removals fail here, and the row still expects isAuthorized() to be false
             // afterwards. Ending a session therefore cannot rest on the tokens having left the
             // storage.
             platform.protectedStorage.failRemoves = {QString::fromLatin1(AuthLocalSession::kAccessTokenKey),
                                                      QString::fromLatin1(AuthLocalSession::kRefreshTokenKey)};
         },
         0, Next::signIn, true, false},
        {"500", true, false, [](FakeBackend &b) { b.onJson("GET", "/api/auth/me", 500, R"({"code":"INTERNAL"})"); }, 0,
         Next::shell, true, true},
        {"unreachable", true, false, [](FakeBackend &b) { b.on("GET", "/api/auth/me", FakeReply::connectionReset()); },
         0, Next::shell, true, true},
        {"time-out", true, false, [](FakeBackend &b) { (void)b.holdNext("GET", "/api/auth/me"); }, 20000, Next::shell,
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left tokens it could not remove. failRemoves is empty again by
        // now, so this clear can drop them.
        runSync(AuthLocalSession::clear());
        if (c.signedIn) {
            signIn();
        }
        // Has to follow signIn(), which stores the session that this step makes incomplete.
        if (c.withoutDevice) {
            platform.settings.remove(QString::fromLatin1(AuthLocalSession::kDeviceIdKey));
        }
        if (c.script) {
            c.script(backend);
        }
        // Both waitForRequests(1) and the sendsRestore check below count from here, so requests of
        // an earlier row must not be among them.
        backend.clearRequests();
        // Taken before the splash is pushed. From the second row on it is 1, the blank route left
        // by the row before; the splash makes it 2, and its successor must leave it at 2.
        const int depth = navigator->depth();
        auto *splash = open(new SplashScreen(SplashScreen::Routing{}));
        if (c.advanceMs) {
            // The request must have arrived before the clock moves; otherwise the 20 s could pass
            // before the client's time-out has begun to run.
            ASSERT_TRUE(backend.waitForRequests(1));
            advance(c.advanceMs);
        }
        ASSERT_TRUE(pumpUntil([&] { return navigator->top() != splash; }));
        if (c.next == Next::shell) {
            EXPECT_NE(topAs<MainShellScreen>(), nullptr);
        } else {
            EXPECT_NE(topAs<AuthScreen>(), nullptr);
        }
        EXPECT_EQ(navigator->depth(), depth + 1) << "the splash replaced itself";
        // Compares addresses only, as the replaced splash may be deleted by now.
        EXPECT_FALSE(navigator->routes().contains(splash));
        EXPECT_EQ(!backend.requestsTo("GET", "/api/auth/me").isEmpty(), c.sendsRestore);
        EXPECT_EQ(runSync(AuthLocalSession::isAuthorized()), c.sessionKept);

        // The next case starts from an empty navigator again.
        detach(keepRoute(navigator->pushAndRemoveAll(new QWidget)), QStringLiteral("test route"));
        pumpFor(5);
        // Without this, the refused refresh of a 401 row would still answer in the rows after it.
        backend.removeRoute("GET", "/api/auth/me");
        backend.removeRoute("POST", "/api/auth/refresh");
        backend.closeAllConnections();
        platform.protectedStorage.failRemoves.clear();
    }
}

TEST_F(SplashScreenTest, AFailedDecisionShowsRetryWhichRepeatsItWhole)
{
    struct Case {
        const char *name;
        std::function<void(SplashScreen::Routing &, bool &broken)> setUp;
    };
    const std::vector<Case> cases = {
        {"the session store cannot be read",
         [this](SplashScreen::Routing &, bool &) {
             signIn();
             // A token that cannot be read is not the same as no token. With none, the splash
             // opens the sign-in screen; with a failed read it must stay, report the error and
             // offer Retry.
             platform.protectedStorage.failReads.insert(QString::fromLatin1(AuthLocalSession::kAccessTokenKey));
             // The backend would accept the session from the start, so the storage read is the one
             // thing that stands in the way.
             backend.onJson("GET", "/api/auth/me", 200, kMeReply);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool broken = true;
        SplashScreen::Routing routing;
        c.setUp(routing, broken);
        auto *splash = open(new SplashScreen(routing));
        ASSERT_TRUE(pumpUntil([&] { return splash->hasFailed(); }));
        EXPECT_EQ(navigator->top(), splash);
        EXPECT_FALSE(showsProgress(splash));
        EXPECT_EQ(shownText(splash, "splashError"), QStringLiteral("Could not check your saved sign-in. Please try again."));
        ASSERT_TRUE(retry(splash)->isVisibleTo(splash));
        EXPECT_TRUE(retry(splash)->isEnabled());
        EXPECT_EQ(retry(splash)->text(), QStringLiteral("Retry"));
        EXPECT_EQ(shownText(splash, "splashChecking"), QStringLiteral("Checking secure session"));
        for (bool dark : {true, false}) {
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            renderTo(QStringLiteral("splash-screens"),
                     QStringLiteral("splash_failed_%1").arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
        }
        // The loop ends on the light theme; the rest runs in the dark one again.
        applyAppTheme(AppTheme::darkTheme());

        // The failure is mended; Retry brings the progress back at once and decides again.
        platform.protectedStorage.failReads.clear();
        broken = false;
        click(retry(splash));
        EXPECT_TRUE(showsProgress(splash));
        EXPECT_FALSE(retry(splash)->isVisibleTo(splash));
        ASSERT_TRUE(pumpUntil([&] { return navigator->top() != splash; }));
        // Either screen will do: the point here is that Retry gets the user off the splash.
        EXPECT_TRUE(topAs<MainShellScreen>() || topAs<AuthScreen>());
        detach(keepRoute(navigator->pushAndRemoveAll(new QWidget)), QStringLiteral("test route"));
        pumpFor(5);
        runSync(AuthLocalSession::clear());
    }
}

TEST_F(SplashScreenTest, ASplashClosedDuringTheRestoreNeitherNavigatesNorRedraws)
{
    signIn();
    HeldReply held = backend.holdNext("GET", "/api/auth/me");
    open(new QWidget);
    // A QPointer turns null when its object is deleted, which is how the test sees below that the
    // splash is gone.
    QPointer<SplashScreen> splash = open(new SplashScreen(SplashScreen::Routing{}));
    // Makes sure the restore is under way before the splash is removed; closed any sooner, there
    // would be no late reply to ignore.
    ASSERT_TRUE(held.waitForArrival());
    QWidget *other = new QWidget;
    detach(keepRoute(navigator->pushAndRemoveAll(other)), QStringLiteral("test route"));
    pumpFor(3);
    held.release(FakeReply::json(200, kMeReply));
    // Nothing is expected to happen, so there is no condition to wait for; the loop just gets time
    // in which a wrong navigation would show.
    pumpFor(30);
    EXPECT_EQ(navigator->top(), other);
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_TRUE(splash.isNull());
    EXPECT_TRUE(WindowsDesktopLifecycle::instance().hasExitCleanup() == false) << "no shell was made";
}

TEST_F(SplashScreenTest, TheCheckingViewShowsProgressInBothThemes)
{
    signIn();
    // The held reply keeps the splash in its checking state while both pictures are taken.
    HeldReply held = backend.holdNext("GET", "/api/auth/me");
    auto *splash = open(new SplashScreen(SplashScreen::Routing{}));
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_TRUE(showsProgress(splash));
    EXPECT_FALSE(retry(splash)->isVisibleTo(splash));
    EXPECT_EQ(shownText(splash, "splashChecking"), QStringLiteral("Checking secure session"));
    for (bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        renderTo(QStringLiteral("splash-screens"),
                 QStringLiteral("splash_checking_%1").arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
    held.release(FakeReply::json(200, kMeReply));
    ASSERT_TRUE(waitForTop<MainShellScreen>());
}

} // namespace
} // namespace tovra
