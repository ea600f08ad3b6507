/*
 * Drives the profile page through its own buttons and dialogs and checks the shown text, the
 * screen on top, the backend's requests and the stored session. The page is opened either alone
 * over an empty route or as a tab of the main shell with the VPN connected; in both cases the
 * sign-in and the scripted replies come first, because opening starts the loads. The sign-out
 * tests follow one path from the confirmation to the logout request, the cleared session, the
 * sign-in screen and the end of the shell. Tables of cases share one window, backend and
 * process-wide state, so each round puts back what it changed.
 */
#include "features/profile/presentation/profile_screen.h"

#include "core/storage/unusable_settings_file.h"
#include "features/auth/data/auth_local_session.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/snack_bar.h"
#include "core/vpn/vpn_controller.h"
#include "features/auth/presentation/auth_screen.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/shell/presentation/main_shell_screen.h"
#include "features/subscription/presentation/devices_and_family_screen.h"
#include "features/support/presentation/support_screen.h"
#include "shared/widgets/legal_document.h"
#include "tests/features/shell/shell_fixture.h"

#include <QDir>
#include <QFile>

namespace tovra {
namespace {

class ProfileScreenTest : public ShellScreensTest {
protected:
    void SetUp() override
    {
        ShellScreensTest::SetUp();
        // Something below, so that each case's screen can be popped (and deleted) again.
        open(new QWidget);
    }
    // Opens the page alone and returns once both the user and the access have loaded. Sign in and
    // script the access reply beforehand; a test that holds one of these replies has to open the
    // screen itself, since this wait would not end.
    ProfileScreen *openProfile()
    {
        auto *screen = open(new ProfileScreen([this] { ++plansOpened; }));
        EXPECT_TRUE(pumpUntil([&] { return !screen->loadingUser() && !screen->loadingAccess(); }));
        return screen;
    }
    // Takes the first label whose object name ends in "-title", so it works for different dialogs.
    // The result is empty both without a dialog and for a dialog without such a label.
    static QString dialogTitle(QWidget *host)
    {
        AppDialogOverlay *dialog = currentAppDialog(host);
        if (!dialog) {
            return QString();
        }
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->objectName().endsWith(QLatin1String("-title"))) {
                return label->text();
            }
        }
        return QString();
    }
    // Null when no dialog is open or it has no button of that name; a dialog needs a few turns
    // after the click that opens it.
    static QPushButton *dialogButton(QWidget *host, const char *name)
    {
        AppDialogOverlay *dialog = currentAppDialog(host);
        return dialog ? dialog->findChild<QPushButton *>(QString::fromLatin1(name)) : nullptr;
    }

    // A signed-in shell whose VPN is up, on its Profile tab.
    void openConnectedShellOnProfile(MainShellScreen *&shell, ProfileScreen *&profile)
    {
        // The caller must have signed in and set up the runtime to adopt a running tunnel, or the
        // status check below fails. Results go out through references because ASSERT needs a void
        // function. A fatal failure here ends just this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        shell = open(new MainShellScreen);
        awaitTask(shell->vpnController()->loadStatus());
        ASSERT_EQ(shell->vpnController()->status(), VpnConnectionStatus::connected);
        shell->openTabForTests(MainShellScreen::profile);
        profile = qobject_cast<ProfileScreen *>(shell->tab(MainShellScreen::profile));
        // Waits for the user alone; the access may still be loading when this returns.
        ASSERT_TRUE(pumpUntil([&] { return !profile->loadingUser(); }));
    }

    // Counts requests to open the plans, which the page makes through its callback. It adds up
    // over a whole test, so a table of cases must set it to zero in each round.
    int plansOpened = 0;
};

TEST_F(ProfileScreenTest, TheAccountCardNamesTheUserAndShowsTheEmailOnce)
{
    struct Case {
        const char *name;
        QString displayName;
        QString email;
        QString shownName;
        QString secondLine; // empty: none shown
    };
    // The e-mail stands in for a missing display name and then is not repeated below it. A name
    // equal to the e-mail gives the same result.
    const Case cases[] = {
        {"name and e-mail", QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"), QStringLiteral("Ann Lee"),
         QStringLiteral("ann@example.com")},
        {"name is the e-mail", QStringLiteral("ann@example.com"), QStringLiteral("ann@example.com"),
         QStringLiteral("ann@example.com"), QString()},
        {"no display name", QString(), QStringLiteral("ann@example.com"), QStringLiteral("ann@example.com"), QString()},
        {"markup stays text", QStringLiteral("<b>Ann</b>"), QStringLiteral("ann@example.com"),
         QStringLiteral("<b>Ann</b>"), QStringLiteral("ann@example.com")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        signIn(c.displayName, c.email);
        ProfileScreen *screen = openProfile();
        auto *name = screen->findChild<QLabel *>(QStringLiteral("profileAccountName"));
        EXPECT_EQ(name->text(), c.shownName);
        // Plain text format keeps Qt from guessing that a name with tags is rich text, so
        // "<b>Ann</b>" is shown letter by letter.
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        EXPECT_EQ(shownText(screen, "profileAccountIdentifier"), c.secondLine);
        EXPECT_FALSE(screen->findChild<QWidget *>(QStringLiteral("profileAccountLoading"))->isVisibleTo(screen));
        navigator->pop();
        pumpFor(3);
    }

    // A name too long for two lines is cut with an ellipsis.
    signIn(QStringLiteral("Anna Maria Elisabeth Konstantinopolskaya-Vasilyevna von Oberhausen-Schaumburg und Lippe"));
    ProfileScreen *screen = openProfile();
    // Layout takes event-loop turns, and where the name is cut depends on the room it gets.
    pumpFor(3);
    auto *name = screen->findChild<QLabel *>(QStringLiteral("profileAccountName"));
    EXPECT_TRUE(name->text().endsWith(QStringLiteral("…"))) << name->text().toStdString();
    // Two lines contain one line break at most.
    EXPECT_LE(name->text().count(QLatin1Char('\n')), 1);
}

TEST_F(ProfileScreenTest, ThePlanCardFollowsTheAccessAndItsButtonActs)
{
    // What the card's button leads to: straight to the plans, or first to the trial dialog, from
    // which the plans can still be reached.
    enum class Press { opensPlans, opensTrialDialog };
    struct Case {
        const char *name;
        LocalLanguage language;
        Json subscription;
        bool trialUsed;
        const char *title;
        const char *subtitle;
        const char *button;
        Press press;
        const char *dialogTitle;
    };
    // An unused trial decides the card both for an active and for an expired plan; the family case
    // has its trial used and so gets the renewal. A null subtitle or dialog title means that this
    // text is not compared.
    const std::vector<Case> cases = {
        {"premium, trial unused", LocalLanguage::russian, subscription("PREMIUM", "ACTIVE", true, 20), false,
         "Пробный период", "Можно добавить ещё 7 дней к текущей подписке.", "Добавить +7 дней", Press::opensTrialDialog,
         "Добавить пробные дни?"},
        {"family", LocalLanguage::english, subscription("FAMILY", "ACTIVE", true, 3), true, "Family Premium",
         "3 days left.", "Renew", Press::opensPlans, nullptr},
        {"trial offered, spanish", LocalLanguage::spanish, subscription("PREMIUM", "EXPIRED", true, 0), false,
         "Período de prueba", nullptr, "Activate", Press::opensTrialDialog, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The access state is process-wide, so without this reset the rights of the previous case
        // could still be there when the next page opens.
        LocalAccessState::resetInstanceForTests();
        setLanguage(c.language);
        signIn();
        // Scripted before the page is opened, as opening it is what sends the requests.
        answerAccess(c.subscription, c.trialUsed);
        plansOpened = 0;
        ProfileScreen *screen = openProfile();
        EXPECT_EQ(shownText(screen, "profilePlanTitle"), QString::fromUtf8(c.title));
        if (c.subtitle) {
            EXPECT_EQ(shownText(screen, "profilePlanSubtitle"), QString::fromUtf8(c.subtitle));
        }
        QPushButton *action = button(screen, "profilePlanAction");
        EXPECT_EQ(action->text(), QString::fromUtf8(c.button));
        EXPECT_TRUE(action->isEnabled());
        click(action);
        pumpFor(5);
        if (c.press == Press::opensPlans) {
            EXPECT_EQ(plansOpened, 1);
            EXPECT_EQ(currentAppDialog(screen), nullptr);
        } else {
            // The dialog has to come up before anything else happens, so the counter must still be
            // 0 here and reach 1 through the buy button below.
            EXPECT_EQ(plansOpened, 0);
            ASSERT_NE(currentAppDialog(screen), nullptr);
            if (c.dialogTitle) {
                EXPECT_EQ(dialogTitle(screen), QString::fromUtf8(c.dialogTitle));
            }
            click(dialogButton(screen, "trial-dialog-buy"));
            pumpFor(5);
            EXPECT_EQ(plansOpened, 1) << "buying instead opens the plans";
        }
        navigator->pop();
        pumpFor(3);
    }
}

// Closed to the tray, the tab is not redrawn for each access refresh of the change
// feed; shown again, it shows the rights as they are now.
TEST_F(ProfileScreenTest, AHiddenWindowRedrawsThePlanCardOnlyWhenShownAgain)
{
    setLanguage(LocalLanguage::english);
    signIn();
    answerAccess(subscription("FAMILY", "ACTIVE", true, 3), true);
    ProfileScreen *screen = openProfile();
    EXPECT_EQ(shownText(screen, "profilePlanSubtitle"), QStringLiteral("3 days left."));

    window->hide();
    // The rights change from 3 to 2 days while the window is hidden, and five refreshes give the
    // card five occasions to redraw.
    answerAccess(subscription("FAMILY", "ACTIVE", true, 2), true);
    for (int answer = 0; answer < 5; ++answer) {
        runSync(LocalAccessState::instance().refreshAfterMutation());
    }
    // Shows that the new value has reached the shared state, so the old text on the label below is
    // due to the skipped redraw and not to a missing reply.
    ASSERT_EQ(LocalAccessState::instance().daysLeft(), 2);
    EXPECT_EQ(screen->findChild<QLabel *>(QStringLiteral("profilePlanSubtitle"))->text(),
              QStringLiteral("3 days left.")) << "hidden: not redrawn";

    window->show();
    // Redrawing follows from the window being shown, so it gets a few turns before the label is
    // read.
    pumpFor(3);
    EXPECT_EQ(shownText(screen, "profilePlanSubtitle"), QStringLiteral("2 days left."));
}

TEST_F(ProfileScreenTest, WhileTheFirstAccessLoadRunsTheButtonWaits)
{
    signIn();
    // The user's reply is free to come while the subscription's is held, so the page waits on the
    // access alone. The used trial matters later: with an unused one the card would offer the
    // trial instead of a renewal.
    backend.onJson("GET", "/api/auth/me", 200, R"({"user":{"id":"u1","email":"ann@example.com","trialUsed":true}})");
    HeldReply held = backend.holdNext("GET", "/api/subscriptions/me");
    // Opened directly, because openProfile() waits for the very load that is held here.
    auto *screen = open(new ProfileScreen([this] { ++plansOpened; }));
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_TRUE(screen->loadingAccess());
    EXPECT_EQ(shownText(screen, "profilePlanTitle"), QStringLiteral("Access check"));
    EXPECT_EQ(button(screen, "profilePlanAction")->text(), QStringLiteral("..."));
    EXPECT_FALSE(button(screen, "profilePlanAction")->isEnabled());
    // The reply is chosen at release, which ends the waiting state and lets the card show the
    // plan.
    held.release(FakeReply::json(200, subscription("PREMIUM", "ACTIVE", true, 12)));
    ASSERT_TRUE(pumpUntil([&] { return !screen->loadingAccess(); }));
    EXPECT_EQ(shownText(screen, "profilePlanTitle"), QStringLiteral("Premium"));
    EXPECT_EQ(button(screen, "profilePlanAction")->text(), QStringLiteral("Renew"));
}

TEST_F(ProfileScreenTest, TrialActivationSaysWhatHappened)
{
    struct Case {
        const char *name;
        FakeReply reply;
        // Null where the exact wording is left open; the test then just makes sure that a refusal
        // is not announced as a success.
        const char *snack;
    };
    const std::vector<Case> cases = {
        {"activated", FakeReply::json(200, subscription("PREMIUM", "TRIAL", true, 7)), "The trial period is active."},
        {"refused", FakeReply::json(409, R"({"code":"TRIAL_ALREADY_USED","message":"used"})"), nullptr},
        {"server fault", FakeReply::json(500, R"({"code":"INTERNAL","message":"x"})"),
         "Could not activate the trial period."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalAccessState::resetInstanceForTests();
        signIn();
        // An expired plan with an unused trial, so that the card's button opens the trial dialog.
        answerAccess(subscription("PREMIUM", "EXPIRED", true, 0), false);
        backend.on("POST", "/api/subscriptions/trial", c.reply);
        ProfileScreen *screen = openProfile();
        click(button(screen, "profilePlanAction"));
        pumpFor(5);
        // Checked fatally, since the next line clicks this button and would otherwise use a null
        // pointer.
        ASSERT_NE(dialogButton(screen, "trial-dialog-activate"), nullptr);
        click(dialogButton(screen, "trial-dialog-activate"));
        ASSERT_TRUE(pumpUntil([&] { return !currentSnackBarText(screen).isEmpty(); }));
        if (c.snack) {
            EXPECT_EQ(currentSnackBarText(screen), QString::fromUtf8(c.snack));
        } else {
            EXPECT_NE(currentSnackBarText(screen), QStringLiteral("The trial period is active."));
        }
        EXPECT_EQ(backend.requestsTo("POST", "/api/subscriptions/trial").size(), 1);
        // A message left standing would satisfy the next case's wait before its own reply had
        // come.
        hideCurrentSnackBar(screen);
        navigator->pop();
        pumpFor(3);
        // The check above expects exactly one request per case; without clearing, the second case
        // would count 2.
        backend.clearRequests();
    }
}

TEST_F(ProfileScreenTest, EntriesOpenTheirScreensAndASiteThatDoesNotOpenIsSaid)
{
    signIn();
    ProfileScreen *screen = openProfile();
    struct Entry {
        const char *button;
        // Looks at the screen that came up, for legal documents also at which document it is,
        // because both entries open the same class.
        std::function<bool(QWidget *)> isExpected;
    };
    const std::vector<Entry> entries = {
        {"profileDevicesAndFamily", [](QWidget *w) { return qobject_cast<DevicesAndFamilyScreen *>(w) != nullptr; }},
        {"profileSupport", [](QWidget *w) { return qobject_cast<SupportScreen *>(w) != nullptr; }},
        {"profileOffer",
         [](QWidget *w) {
             auto *document = qobject_cast<LegalDocumentScreen *>(w);
             return document && document->document() == LegalDocument::offer && !document->russian();
         }},
        {"profilePrivacy",
         [](QWidget *w) {
             auto *document = qobject_cast<LegalDocumentScreen *>(w);
             return document && document->document() == LegalDocument::privacy;
         }},
    };
    for (const Entry &entry : entries) {
        SCOPED_TRACE(entry.button);
        click(button(screen, entry.button));
        // The screen is pushed some turns after the click, so the test waits for the top to change
        // and then checks what it changed to. The pop below brings the same profile page back for
        // the next entry.
        ASSERT_TRUE(pumpUntil([&] { return navigator->top() != screen; }));
        EXPECT_TRUE(entry.isExpected(navigator->top()));
        navigator->pop();
        pumpFor(5);
    }
    EXPECT_EQ(shownText(screen, "profileAppVersionValue"), QStringLiteral("V1"));

    // The fake launcher now reports failure, which the page must tell the user. The address is
    // still recorded, so the test can compare it with the page's own.
    platform.urlLauncher.opens = false;
    click(button(screen, "profileWebsite"));
    ASSERT_TRUE(pumpUntil([&] { return !currentSnackBarText(screen).isEmpty(); }));
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Could not open: Tovra website"));
    ASSERT_EQ(platform.urlLauncher.requested.size(), 1);
    EXPECT_EQ(platform.urlLauncher.requested.first(), ProfileScreen::websiteUri());
    EXPECT_EQ(ProfileScreen::websiteUri().scheme(), QStringLiteral("https"));
    EXPECT_EQ(ProfileScreen::websiteUri().path(), QStringLiteral("/"));
}

TEST_F(ProfileScreenTest, SigningOutEndsOnSignInAloneAndTakesTheShellDown)
{
    // Set before the shell is opened, so that its runtime finds a tunnel already up and the VPN
    // counts as connected without a connect step.
    configureRuntime = [](FakeXrayRuntime &runtime) { runtime.adoptsTunnelOnInitialize = true; };
    signIn();
    backend.onJson("POST", "/api/auth/logout", 200, "{}");
    MainShellScreen *shell = nullptr;
    ProfileScreen *profile = nullptr;
    ASSERT_NO_FATAL_FAILURE(openConnectedShellOnProfile(shell, profile));

    // Cancelling changes nothing.
    click(button(profile, "profileSignOut"));
    pumpFor(5);
    EXPECT_EQ(dialogTitle(profile), QStringLiteral("Sign out?"));
    click(dialogButton(profile, "profileSignOutCancel"));
    pumpFor(5);
    EXPECT_EQ(currentAppDialog(profile), nullptr);
    EXPECT_EQ(navigator->top(), shell);
    // Neither the backend nor the local session may notice a cancelled sign-out.
    EXPECT_TRUE(backend.requestsTo("POST", "/api/auth/logout").isEmpty());
    EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));

    click(button(profile, "profileSignOut"));
    pumpFor(5);
    click(dialogButton(profile, "profileSignOutConfirm"));
    ASSERT_TRUE(waitForTop<AuthScreen>());
    // A depth of 1 means that the sign-in screen replaced the whole stack instead of being pushed
    // over the shell.
    EXPECT_EQ(navigator->depth(), 1) << "no way back into the shell";
    EXPECT_EQ(backend.requestsTo("POST", "/api/auth/logout").size(), 1);
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));
    // The shell and its runtime are taken down over several turns, so the checks on the VPN, the
    // exit cleanup and the live updates wait until the runtime is disposed.
    ASSERT_TRUE(pumpUntil([&] { return runtimes.first()->disposed; }));
    EXPECT_TRUE(runtimes.first()->calls.contains(QStringLiteral("stop"))) << "the VPN went down with the shell";
    EXPECT_FALSE(WindowsDesktopLifecycle::instance().hasExitCleanup());
    EXPECT_FALSE(AccountLiveUpdates::instance().isRunning());
}

// Where keepWarning() puts messages; null means that none are collected. It is a global because Qt
// takes a plain function pointer as handler, which cannot carry a captured list.
QStringList *g_warnings = nullptr;

// Keeps messages of the warning level and drops the rest. Nothing is passed on to the handler
// before it, so there is no log output while this one is installed.
void keepWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (g_warnings && type == QtWarningMsg) {
        g_warnings->append(message);
    }
}

// A settings file that takes no write: the session's removals hold for this run
// and the sign-out the backend accepted succeeds, with no failure logged.
TEST_F(ProfileScreenTest, SigningOutOverAFileThatTakesNoWriteSucceeds)
{
    configureRuntime = [](FakeXrayRuntime &runtime) { runtime.adoptsTunnelOnInitialize = true; };
    signIn();
    backend.onJson("POST", "/api/auth/logout", 200, "{}");
    MainShellScreen *shell = nullptr;
    ProfileScreen *profile = nullptr;
    ASSERT_NO_FATAL_FAILURE(openConnectedShellOnProfile(shell, profile));
    QStringList warnings;
    // The target is set before the handler is installed, and the handler is removed before the
    // target is cleared.
    g_warnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
    // Switched on after the sign-in and the opening of the shell, so their writes go through and
    // the sign-out is what meets the failure.
    platform.settings.failWrites = true;
    click(button(profile, "profileSignOut"));
    pumpFor(5);
    click(dialogButton(profile, "profileSignOutConfirm"));
    // The result is kept and asserted further down. A failing ASSERT here would return at once and
    // leave the handler installed, with g_warnings pointing to a list that no longer exists.
    const bool signedOut = waitForTop<AuthScreen>();
    qInstallMessageHandler(previous);
    g_warnings = nullptr;
    platform.settings.failWrites = false;
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(backend.requestsTo("POST", "/api/auth/logout").size(), 1);
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));
    EXPECT_TRUE(warnings.filter(QStringLiteral("signing out failed")).isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
    // The trouble with the file is not lost: it is reported here as a state of its own instead of
    // as a failed sign-out.
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
}

// A protected store whose entries cannot be deleted (as in a read-only folder on
// Windows): the sign-out says so in the user's language, and whether the next start
// can still find the sign-in depends on whether any place took the mark that it ended.
TEST_F(ProfileScreenTest, ASignOutWhoseSavedSignInStaysSaysSo)
{
    struct Case {
        const char *name;
        LocalLanguage language;
        // True when the mark that the session ended can be written nowhere, which changes the
        // promise in the message from "will not be used again" to "stays saved".
        bool nowhereToMark;
        QString said;
    };
    const Case cases[] = {
        {"marked, English", LocalLanguage::english, false,
         QStringLiteral("You are signed out, but the saved sign-in could not be removed from this computer. "
                        "It will not be used again.")},
        {"marked, Russian", LocalLanguage::russian, false,
         QStringLiteral("Вы вышли, но сохранённый вход не удалось удалить с этого компьютера. "
                        "Он больше не будет использован.")},
        {"nowhere to mark, English", LocalLanguage::english, true,
         QStringLiteral("You are signed out, but the saved sign-in could not be removed: it stays saved on this "
                        "computer.")},
        {"nowhere to mark, Russian", LocalLanguage::russian, true,
         QStringLiteral("Вы вышли, но сохранённый вход не удалось удалить: он остаётся сохранённым на этом "
                        "компьютере.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setLanguage(c.language);
        signIn();
        backend.onJson("POST", "/api/auth/logout", 200, "{}");
        const QString access = QString::fromLatin1(AuthLocalSession::kAccessTokenKey);
        const QString refresh = QString::fromLatin1(AuthLocalSession::kRefreshTokenKey);
        // Both tokens resist removal, so the sign-in stays in the store whatever else the sign-out
        // manages to do.
        platform.protectedStorage.failRemoves = {access, refresh};
        const QString temporary = platform.environment.temporary;
        if (c.nowhereToMark) {
            // Blocks the mark in both places: the write to the protected store fails here, and the
            // file created below takes the path that the folder would need.
            platform.protectedStorage.failWrites = {QStringLiteral("tovra.backend.ended_sessions.v1")};
            // A file where the folder of marks would be.
            QFile squat(temporary + QStringLiteral("/Tovra"));
            // Opening for writing creates the file; it is closed when the QFile leaves this block,
            // and the file itself stays on disk until the cleanup.
            ASSERT_TRUE(squat.open(QIODevice::WriteOnly));
        }
        ProfileScreen *profile = openProfile();
        click(button(profile, "profileSignOut"));
        pumpFor(5);
        click(dialogButton(profile, "profileSignOutConfirm"));
        ASSERT_TRUE(waitForTop<AuthScreen>());
        EXPECT_EQ(currentSnackBarText(navigator->top()), c.said);
        EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized())) << "ended for this run either way";
        // Confirms the premise of the case: the access token really is still in the store,
        // although this run no longer counts as signed in.
        EXPECT_TRUE(platform.protectedStorage.entries.contains(access));

        platform.protectedStorage.failRemoves.clear();
        platform.protectedStorage.failWrites.clear();
        // The path may hold either kind: the plain file of the blocked cases, or a folder of marks
        // in the others. The first call removes a file, the second a folder with its contents.
        QFile::remove(temporary + QStringLiteral("/Tovra"));
        QDir(temporary + QStringLiteral("/Tovra")).removeRecursively();
        hideCurrentSnackBar(navigator->top());
        // The entries that could not be removed are cleared by hand, and the session's state in
        // memory is reset after them, so that the next case signs in from a clean start.
        platform.protectedStorage.entries.clear();
        AuthLocalSession::resetForTests();
    }
}

// With a backend that does not answer, signing out still takes the VPN down at
// once, shows that it is under way, and leaves after a few seconds, not twenty.
TEST_F(ProfileScreenTest, SigningOutAgainstASilentBackendDisconnectsAtOnceAndLeavesSoon)
{
    configureRuntime = [](FakeXrayRuntime &runtime) { runtime.adoptsTunnelOnInitialize = true; };
    signIn();
    // The request arrives but gets no answer, which keeps the sign-out in its waiting phase for
    // the checks below.
    HeldReply silent = backend.holdNext("POST", "/api/auth/logout");
    MainShellScreen *shell = nullptr;
    ProfileScreen *profile = nullptr;
    ASSERT_NO_FATAL_FAILURE(openConnectedShellOnProfile(shell, profile));

    click(button(profile, "profileSignOut"));
    pumpFor(5);
    click(dialogButton(profile, "profileSignOutConfirm"));
    // From here the sign-out is known to be waiting for the backend, so what is seen next belongs
    // to that phase and not to the time before the request.
    ASSERT_TRUE(pumpUntil([&] { return silent.hasArrived(); }));
    pumpFor(5);
    EXPECT_NE(shell->vpnController()->status(), VpnConnectionStatus::connected)
        << "the VPN goes down while the backend is still asked";
    EXPECT_EQ(navigator->top(), shell);
    EXPECT_EQ(currentSnackBarText(profile), QStringLiteral("Signing out…"));
    // The disabled button keeps a second sign-out from being started while the first is waiting.
    EXPECT_FALSE(button(profile, "profileSignOut")->isEnabled());

    // The clock is moved by hand to just before the limit and then over it. For a limit of 5000
    // the steps would be 4999, with the shell still on top, and 1, which ends the wait.
    advance(int(ProfileScreen::kSignOutTimeout.count()) - 1);
    pumpFor(5);
    EXPECT_EQ(navigator->top(), shell) << "the backend gets its few seconds";
    advance(1);
    ASSERT_TRUE(waitForTop<AuthScreen>());
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized())) << "the local session is cleared all the same";
    // The late answer comes after the checks, so none of them can owe its result to it.
    silent.release(FakeReply::json(200, "{}"));
}

} // namespace
} // namespace tovra
