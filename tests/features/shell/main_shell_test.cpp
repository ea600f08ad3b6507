/*
 * Tests the shell with its four tabs through the widgets a user touches, with fakes in place of
 * the window, the VPN runtime, the backend and the toasts. Each test gets a new window lifecycle
 * and a signed-in user, opens a shell, and compares title, labels, redraw counts or navigator
 * depth before and after one action. The lifecycle, settings, access rights and live updates are
 * process-wide instances shared with the shell, so a test can drive them directly and read the
 * effect on screen. The fakes take their answers in advance: runtime options and held replies must
 * be set before the shell that uses them is opened.
 */
#include "features/shell/presentation/main_shell_screen.h"

#include "engine/ui/snack_bar.h"

#include "app/app_strings.h"
#include "core/vpn/vpn_controller.h"
#include "engine/ui/mounted_guard.h"
#include "features/auth/presentation/auth_screen.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/notifications/data/notification_alert_controller.h"
#include "features/notifications/presentation/notification_bell_button.h"
#include "features/notifications/presentation/notifications_screen.h"
#include "features/profile/presentation/profile_screen.h"
#include "features/subscription/presentation/subscription_screen.h"
#include "shared/widgets/app_update_banner.h"
#include "shared/window/desktop_window_actions.h"
#include "shared/window/native_tray_bridge.h"
#include "tests/features/shell/shell_fixture.h"
#include "tests/support/running_operation.h"

#include <QSignalSpy>
#include <QStackedWidget>
#include <QToolButton>

namespace tovra {
namespace {

// Debug output of the window lifecycle, as the bridge writes it.
QStringList *capturedLines = nullptr;
// Qt takes a plain function pointer as its message handler, so the target list has to be reached
// through the file-level pointer and not a capture. Messages of any type are stored as bare text,
// without type or context. While this handler is installed nothing is passed on to the previous
// one.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (capturedLines) {
        capturedLines->append(message);
    }
}

// The host's tray channel, answered at once.
class InstantTrayBridge final : public NativeTrayBridge {
public:
    // The handler is dropped, so no exit request can come in from the tray here; the tests call
    // requestExit() on the lifecycle themselves.
    QCoro::Task<void> setExitRequestedHandler(ExitRequestedHandler) override { co_return; }
};

class MainShellTest : public ShellScreensTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first. The lifecycle is then replaced before a shell can register
        // its clean-up with it, so an exit completed by an earlier test does not carry over.
        ShellScreensTest::SetUp();
        freshLifecycle();
        signIn();
    }
    // The window lifecycle over the fake window, with no host behind the tray channel.
    void freshLifecycle()
    {
        // The same fake window is handed in twice, once behind the window actions and once
        // directly, so both paths record into one list of calls and one destroyed flag. It is
        // passed as a raw pointer: the fixture keeps ownership, and the fake must outlive the
        // lifecycle that uses it.
        WindowsDesktopLifecycle::setInstanceForTests(std::make_unique<WindowsDesktopLifecycle>(
            std::make_unique<WindowManagerDesktopWindowActions>(&platform.windowControl),
            std::make_unique<InstantTrayBridge>(), &platform.windowControl));
    }

    // The short pump lets work queued by the constructor run before a test reads the screen. The
    // pointer is good only while the shell's route exists; a test that replaces the routes must
    // not use it afterwards.
    MainShellScreen *openShell()
    {
        auto *shell = open(new MainShellScreen);
        pumpFor(5);
        return shell;
    }
    static QToolButton *destination(MainShellScreen *shell, const char *name)
    {
        auto *found = shell->findChild<QToolButton *>(QString::fromLatin1(name));
        // An ASSERT macro cannot be used in a function that returns a value, so a missing button
        // is recorded here under its name and null goes back to the caller.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static QString title(MainShellScreen *shell) { return shownText(shell, "mainShellTitle"); }
    static QStringList labels(MainShellScreen *shell)
    {
        QStringList out;
        // The order must match labelsFor(), because the two lists are compared position by
        // position.
        for (const char *name : {"mainShellTabHome", "mainShellTabPlans", "mainShellTabSettings", "mainShellTabProfile"}) {
            out << destination(shell, name)->text();
        }
        return out;
    }
    static QStringList labelsFor(LocalLanguage language)
    {
        // The expected labels come straight from the string table for the given language,
        // independent of what the shell has drawn. The plans tab takes its label from tariffs().
        const AppStrings strings(language);
        return {strings.home(), strings.tariffs(), strings.settings(), strings.profile()};
    }
    // Lets the lifecycle's exit run to its end (the clean-up takes the controller's queue).
    QStringList exitAndCapture()
    {
        QStringList lines;
        // The pointer is set before the handler goes in and cleared after the old handler is back,
        // so the handler never writes through a pointer to a list that has gone out of scope.
        capturedLines = &lines;
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        awaitTask(WindowsDesktopLifecycle::instance().requestExit());
        qInstallMessageHandler(previous);
        capturedLines = nullptr;
        return lines;
    }
};

TEST_F(MainShellTest, FourTabsLiveSideBySideAndOnlyANewChoiceRedraws)
{
    MainShellScreen *shell = openShell();
    auto *stack = shell->findChild<QStackedWidget *>(QStringLiteral("mainShellTabs"));
    ASSERT_NE(stack, nullptr);
    // Fatal, because the steps below use the indices 0 to 3.
    ASSERT_EQ(stack->count(), 4);
    EXPECT_NE(qobject_cast<SubscriptionScreen *>(shell->tab(MainShellScreen::plans)), nullptr);
    EXPECT_NE(qobject_cast<ProfileScreen *>(shell->tab(MainShellScreen::profile)), nullptr);
    EXPECT_EQ(shell->selectedIndex(), 0);
    EXPECT_EQ(title(shell), QStringLiteral("Home"));
    EXPECT_EQ(labels(shell), labelsFor(LocalLanguage::english));
    EXPECT_TRUE(destination(shell, "mainShellTabHome")->isChecked());
    EXPECT_NE(shell->findChild<NotificationBellButton *>(QStringLiteral("notificationBell")), nullptr);

    // One click and the state expected after it; redraws tells whether the shell's redraw count
    // goes up by one or stays.
    struct Step {
        const char *destination;
        int index;
        const char *title;
        bool redraws;
    };
    // The rows run in order on one shell, so the second click on Plans finds that tab already
    // current and must cost nothing. The five clicks add four redraws in total.
    const Step steps[] = {
        {"mainShellTabPlans", 1, "Plans", true},
        {"mainShellTabPlans", 1, "Plans", false}, // the tab already shown
        {"mainShellTabSettings", 2, "Settings", true},
        {"mainShellTabProfile", 3, "Profile", true},
        {"mainShellTabHome", 0, "Home", true},
    };
    // A QPointer turns null when its widget is deleted. If switching tabs destroyed and rebuilt
    // the profile, the comparison after the loop would set a new widget against null and fail.
    QPointer<QWidget> profileTab = shell->tab(MainShellScreen::profile);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.destination);
        const int before = shell->redrawCount();
        QTest::mouseClick(destination(shell, step.destination), Qt::LeftButton);
        EXPECT_EQ(shell->selectedIndex(), step.index);
        EXPECT_EQ(stack->currentIndex(), step.index);
        EXPECT_EQ(title(shell), QString::fromLatin1(step.title));
        EXPECT_TRUE(destination(shell, step.destination)->isChecked());
        EXPECT_EQ(shell->redrawCount(), before + (step.redraws ? 1 : 0));
    }
    EXPECT_EQ(shell->tab(MainShellScreen::profile), profileTab.data()) << "hidden tabs are kept, not rebuilt";

    // The profile's plan button (no trial to offer) is the open-plans action: tab 1.
    QTest::mouseClick(destination(shell, "mainShellTabProfile"), Qt::LeftButton);
    auto *profile = qobject_cast<ProfileScreen *>(shell->tab(MainShellScreen::profile));
    // The profile loads the access rights on its own time, and what its plan button does depends
    // on them, so the click waits until the load has ended.
    ASSERT_TRUE(pumpUntil([&] { return !profile->loadingAccess(); }));
    click(button(profile, "profilePlanAction"));
    EXPECT_EQ(shell->selectedIndex(), int(MainShellScreen::plans));
    EXPECT_EQ(title(shell), QStringLiteral("Plans"));
}

TEST_F(MainShellTest, OnlyALanguageChangeRedrawsTheTitleAndTheLabels)
{
    MainShellScreen *shell = openShell();
    // The test stays on Settings throughout, which lets it check that a redraw for a new language
    // changes the title without moving the selection.
    QTest::mouseClick(destination(shell, "mainShellTabSettings"), Qt::LeftButton);
    struct Step {
        const char *what;
        // Kept as a function and not as a task, because a QCoro task starts running as soon as it
        // is created. A table of tasks would apply the changes before the loop had read its first
        // redraw count.
        std::function<QCoro::Task<SettingsWrite>()> change;
        bool redraws;
        LocalLanguage language;
    };
    LocalSettingsState &settings = LocalSettingsState::instance();
    // The rows build on each other, as they write to one settings object. "same language" is a
    // non-change only because "russian" ran earlier, and the language column repeats the language
    // still in force after a protocol, DNS or theme change. Of the seven writes three redraw:
    // russian, spanish and portuguese.
    const std::vector<Step> steps = {
        {"russian", [&] { return settings.setLanguage(LocalLanguage::russian); }, true, LocalLanguage::russian},
        {"protocol", [&] { return settings.setProtocol(LocalProtocol::hysteria); }, false, LocalLanguage::russian},
        {"DNS mode", [&] { return settings.setDnsMode(LocalDnsMode::google); }, false, LocalLanguage::russian},
        {"theme", [&] { return settings.setThemeMode(LocalAppThemeMode::light); }, false, LocalLanguage::russian},
        {"same language", [&] { return settings.setLanguage(LocalLanguage::russian); }, false, LocalLanguage::russian},
        {"spanish", [&] { return settings.setLanguage(LocalLanguage::spanish); }, true, LocalLanguage::spanish},
        {"portuguese", [&] { return settings.setLanguage(LocalLanguage::portuguese); }, true, LocalLanguage::portuguese},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const int before = shell->redrawCount();
        (void)runSync(step.change());
        EXPECT_EQ(shell->redrawCount(), before + (step.redraws ? 1 : 0));
        EXPECT_EQ(labels(shell), labelsFor(step.language));
        EXPECT_EQ(title(shell), AppStrings(step.language).settings());
        EXPECT_EQ(shell->selectedIndex(), int(MainShellScreen::settings));
    }
}

TEST_F(MainShellTest, ExitDisconnectsFirstAndAFailedDisconnectKeepsTheApplication)
{
    // One exit attempt: whether the runtime starts with a tunnel, the error its stop gives,
    // whether the application may close, and the line expected in the log. A null line means that
    // the log is not checked.
    struct Case {
        const char *name;
        bool connected;
        std::optional<VpnClientException> stopError;
        bool exits;
        const char *logged; // the bridge's line for a failed clean-up
    };
    // The stop error in the last row has blanks around it and a newline at its end, while the
    // expected line has neither: the message must be trimmed before it is logged.
    const std::vector<Case> cases = {
        {"disconnected", false, std::nullopt, true, nullptr},
        {"connected, disconnects", true, std::nullopt, true, nullptr},
        {"connected, the disconnect fails", true,
         VpnClientException(QStringLiteral("VPN_LOCAL_STOP_FAILED"), QStringLiteral("  The tunnel engine did not stop \n")),
         false,
         "Controlled VPN cleanup before Exit failed: VPN cleanup before application Exit failed: The tunnel engine did "
         "not stop"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A completed exit leaves exitInProgress() true, so each case needs its own lifecycle. The
        // fake window is shared between the cases, which is why its flag and its calls are reset
        // by hand.
        freshLifecycle();
        platform.windowControl.destroyed = false;
        platform.windowControl.calls.clear();
        // Must be set before openShell(), since the shell's runtime is set up while it is being
        // opened. The capture by reference holds because the case outlives the shell of its pass.
        configureRuntime = [&c](FakeXrayRuntime &runtime) {
            runtime.adoptsTunnelOnInitialize = c.connected;
            runtime.stopError = c.stopError;
        };
        MainShellScreen *shell = openShell();
        std::shared_ptr<VpnController> vpn = shell->vpnController();
        // Loading the status is what makes the controller take over the tunnel the runtime already
        // has; the assertion after it confirms the starting point of the case.
        awaitTask(vpn->loadStatus());
        ASSERT_EQ(vpn->status(), c.connected ? VpnConnectionStatus::connected : VpnConnectionStatus::disconnected);
        QList<VpnConnectionStatus> seen;
        QObject watcher;
        vpn->addListener(&watcher, [&] { seen << vpn->status(); });

        const QStringList lines = exitAndCapture();
        // This holds for the case that starts disconnected as well: the exit runs the disconnect
        // whatever the status was.
        EXPECT_TRUE(seen.contains(VpnConnectionStatus::disconnecting)) << "the disconnect ran";
        EXPECT_EQ(platform.windowControl.destroyed, c.exits);
        // After a failed disconnect the flag must be false again, otherwise a second Exit would be
        // taken for one already under way.
        EXPECT_EQ(WindowsDesktopLifecycle::instance().exitInProgress(), c.exits);
        if (c.logged) {
            // filter() matches part of a line, so text around the expected message is allowed, but
            // exactly one captured line may contain it.
            EXPECT_TRUE(lines.filter(QString::fromLatin1(c.logged)).size() == 1) << lines.join('\n').toStdString();
            // When the exit is called off the window has to come back to the front, so that the
            // user sees the application is still running.
            EXPECT_TRUE(platform.windowControl.calls.contains(QStringLiteral("show")));
            EXPECT_TRUE(platform.windowControl.calls.contains(QStringLiteral("focus")));
            EXPECT_TRUE(WindowsDesktopLifecycle::instance().hasExitCleanup()) << "Exit can be chosen again";
        }
        // Replacing the routes with a blank widget removes this case's shell, and the pump gives
        // its teardown time to run before the next case opens another.
        detach(keepRoute(navigator->pushAndRemoveAll(new QWidget)), QStringLiteral("test route"));
        pumpFor(10);
    }
}

TEST_F(MainShellTest, RemovingTheShellStopsItsServicesAndLeavesTheVpnDisconnected)
{
    configureRuntime = [](FakeXrayRuntime &runtime) { runtime.adoptsTunnelOnInitialize = true; };
    MainShellScreen *first = openShell();
    // The shared pointer keeps the controller object alive after its shell has gone, so that
    // isDisposed() can still be asked.
    std::shared_ptr<VpnController> vpn = first->vpnController();
    awaitTask(vpn->loadStatus());
    ASSERT_EQ(vpn->status(), VpnConnectionStatus::connected);
    EXPECT_TRUE(AccountLiveUpdates::instance().isRunning());
    EXPECT_TRUE(WindowsDesktopLifecycle::instance().hasExitCleanup());

    // A newer shell's registration survives the older shell's removal.
    MainShellScreen *second = openShell();
    // This takes out the lower of two routes while the second shell stays on top. The clean-up
    // registered now is the second shell's, so the first may not clear it on its way out.
    EXPECT_TRUE(navigator->popRoute(first));
    pumpFor(10);
    EXPECT_TRUE(WindowsDesktopLifecycle::instance().hasExitCleanup());
    // The teardown stops the tunnel asynchronously, so the test waits for the first shell's
    // runtime to report its disposal and does not expect it straight after the pop.
    ASSERT_TRUE(pumpUntil([&] { return runtimes.first()->disposed; }));
    EXPECT_TRUE(vpn->isDisposed());
    const QStringList calls = runtimes.first()->callsExceptStatusReads();
    ASSERT_TRUE(calls.contains(QStringLiteral("stop")));
    // lastIndexOf() gives -1 for an entry that is absent. A missing stop would therefore pass this
    // comparison, which is why its presence is asserted first; a missing dispose fails it.
    EXPECT_LT(calls.lastIndexOf(QStringLiteral("stop")), calls.lastIndexOf(QStringLiteral("dispose")))
        << "the tunnel goes down before the runtime is disposed";
    EXPECT_EQ(runtimes.first()->status, VpnConnectionStatus::disconnected);

    // The last shell goes (as when signing out): no clean-up, live updates stopped,
    // and Exit closes at once.
    ASSERT_NE(second, nullptr);
    detach(keepRoute(navigator->pushAndRemoveAll(new QWidget)), QStringLiteral("test route"));
    pumpFor(10);
    EXPECT_FALSE(WindowsDesktopLifecycle::instance().hasExitCleanup());
    EXPECT_FALSE(AccountLiveUpdates::instance().isRunning());
    exitAndCapture();
    EXPECT_TRUE(platform.windowControl.destroyed);
}

// Each answer of the change feed refreshes the rights; while the Plans tab is not
// the current one, that builds its page no more: it is built once when shown.
TEST_F(MainShellTest, APlansTabNotShownRedrawsOnceWhenShown)
{
    // Prepared before the shell opens, so that the first load already finds a 10-day subscription
    // and the later answers differ from it.
    answerAccess(subscription("PREMIUM", "ACTIVE", true, 10), true);
    MainShellScreen *shell = openShell();
    auto *plans = qobject_cast<SubscriptionScreen *>(shell->tab(MainShellScreen::plans));
    ASSERT_NE(plans, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !plans->isLoading(); }));
    pumpFor(5);
    const int before = plans->redrawCount();
    // Five refreshes, with 11 to 15 days. The number differs each time so that every round is a
    // real change of the rights and not a repeat the page could ignore for that reason.
    for (int days = 11; days < 16; ++days) {
        answerAccess(subscription("PREMIUM", "ACTIVE", true, days), true);
        awaitTask(LocalAccessState::instance().refreshAfterMutation());
    }
    pumpFor(5);
    EXPECT_EQ(LocalAccessState::instance().daysLeft(), 15) << "the rights did change";
    EXPECT_EQ(plans->redrawCount(), before) << "a hidden tab was built again";

    QTest::mouseClick(destination(shell, "mainShellTabPlans"), Qt::LeftButton);
    pumpFor(5);
    EXPECT_EQ(plans->redrawCount(), before + 1);
    awaitTask(LocalAccessState::instance().refreshAfterMutation());
    answerAccess(subscription("PREMIUM", "ACTIVE", true, 20), true);
    awaitTask(LocalAccessState::instance().refreshAfterMutation());
    pumpFor(5);
    // One redraw came from showing the tab, and at least one more must follow the change to 20
    // days. The check is a lower bound because a refresh may lead to more than one redraw.
    EXPECT_GE(plans->redrawCount(), before + 2) << "the shown tab follows every change";
}

// The same through the change feed, wired as the application wires it: each answer
// refreshes the rights; the Plans tab is built once when shown after any number of
// them while hidden, and once for each while it is shown.
TEST_F(MainShellTest, TheChangeFeedBuildsThePlansTabOnlyWhileItIsShown)
{
    const QString feed = QStringLiteral("/api/notifications/changes");
    AccountLiveUpdates &live = AccountLiveUpdates::instance();
    // The feed's refresh is connected before the shell opens, so that its first answer already
    // reaches the rights.
    live.setRefreshAccess([] { return LocalAccessState::instance().refreshAfterMutation(); });
    answerAccess(subscription("PREMIUM", "ACTIVE", true, 10), true);
    // The hold is placed before the shell exists, because opening the shell starts the feed and
    // its first request must be caught.
    HeldReply held = backend.holdNext("GET", feed);
    MainShellScreen *shell = openShell();
    auto *plans = qobject_cast<SubscriptionScreen *>(shell->tab(MainShellScreen::plans));
    ASSERT_NE(plans, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !plans->isLoading(); }));
    pumpFor(5);
    // One answer of the feed, after which the rights hold `days`.
    const auto answerFeed = [&](int days) {
        // The rights must be in place before the feed is answered, because that answer is what
        // triggers their refresh. On entry `held` stands for the feed request not yet answered,
        // and the last line of the lambda restores this for the next call.
        answerAccess(subscription("PREMIUM", "ACTIVE", true, days), true);
        ASSERT_TRUE(held.waitForArrival());
        // The next request is held before the current one is released; done the other way round,
        // the feed could ask again before anything was there to catch it.
        HeldReply next = backend.holdNext("GET", feed);
        held.release(FakeReply::json(200, R"({"revision":"r"})"));
        ASSERT_TRUE(pumpUntil([&] { return LocalAccessState::instance().daysLeft() == days; }));
        pumpFor(5);
        // Moves the time on by the feed's shortest pass, so that it may send its next request
        // without the test waiting for real.
        advance(int(AccountLiveUpdates::kShortestPass.count()));
        held = next;
    };

    const int before = plans->redrawCount();
    for (int days = 11; days <= 16; ++days) {
        answerFeed(days);
    }
    EXPECT_EQ(plans->redrawCount(), before) << "a tab that is not shown was built";

    QTest::mouseClick(destination(shell, "mainShellTabPlans"), Qt::LeftButton);
    pumpFor(5);
    EXPECT_EQ(plans->redrawCount(), before + 1) << "shown: built once, for all the answers";
    for (int days = 17; days <= 18; ++days) {
        const int shown = plans->redrawCount();
        // One answer may announce more than one change, so redraws are measured against the
        // signals counted and not against 1: with two signals the count must go from `shown` to
        // `shown` + 2. The check that there was a signal keeps the comparison from passing as 0
        // against 0.
        QSignalSpy changes(&LocalAccessState::instance(), &ChangeNotifier::changed);
        answerFeed(days);
        ASSERT_GT(changes.count(), 0);
        EXPECT_EQ(plans->redrawCount(), shown + changes.count()) << "the shown tab follows each change at once";
    }
    // The feed is stopped before its last held request is answered, so that the answer does not
    // start another pass and no request is left hanging.
    live.stop();
    held.release(FakeReply::json(200, "{}"));
}

TEST_F(MainShellTest, TheBellAndADesktopAlertOpenTheNotificationsOnlyWhileMounted)
{
    // One notification with a null readAt, which makes the unread count 1 and the badge "1".
    backend.onJson("GET", "/api/notifications", 200,
                   Json{{"items",
                         Json::array({Json{{"id", "n1"}, {"kind", "SUPPORT_REPLY"}, {"targetId", "t"},
                                           {"senderEmail", nullptr}, {"createdAt", "2026-01-01T10:00:00Z"},
                                           {"readAt", nullptr}}})}});
    MainShellScreen *shell = openShell();
    // The bell is looked up afresh on each poll, because it may be replaced by a new widget when
    // the count changes.
    ASSERT_TRUE(pumpUntil([&] {
        auto *bell = shell->findChild<NotificationBellButton *>(QStringLiteral("notificationBell"));
        return bell && bell->unreadCount() == 1;
    }));
    EXPECT_EQ(shell->findChild<NotificationBellButton *>(QStringLiteral("notificationBell"))->badgeText(),
              QStringLiteral("1"));
    // The alerts must be ready before the toast is tapped further down, or the tap would have
    // nothing listening to it.
    ASSERT_TRUE(pumpUntil([&] { return shell->notificationAlerts().isNativeReady(); }));

    // A refresh that changes nothing the bell shows (as each answer of the change
    // feed brings, hidden or not) keeps the bell instead of building a new one.
    QPointer<NotificationBellButton> bell =
        shell->findChild<NotificationBellButton *>(QStringLiteral("notificationBell"));
    auto refresh = launchOperation(shell->notificationAlerts().inbox().refresh());
    ASSERT_TRUE(pumpUntil([&] { return refresh.done(); }));
    pumpFor(5);
    ASSERT_FALSE(bell.isNull());
    // Compares identity, not looks: a new bell showing the same badge would fail.
    EXPECT_EQ(shell->findChild<NotificationBellButton *>(QStringLiteral("notificationBell")), bell.data());

    QTest::mouseClick(shell->findChild<NotificationBellButton *>(QStringLiteral("notificationBell")), Qt::LeftButton);
    ASSERT_TRUE(waitForTop<NotificationsScreen>());
    EXPECT_EQ(navigator->depth(), 2);
    navigator->pop();
    pumpFor(5);

    platform.toasts.simulateTap(QString());
    ASSERT_TRUE(waitForTop<NotificationsScreen>());
    navigator->pop();
    pumpFor(5);

    // Taken off the screen (its removal pending): an alert opened now pushes nothing.
    markDisposed(shell);
    platform.toasts.simulateTap(QString());
    pumpFor(10);
    EXPECT_EQ(navigator->top(), shell);
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(MainShellTest, TheUpdatesScreenMayInstallOnlyWhenTheControllerSaysSo)
{
    struct Case {
        const char *name;
        bool connected;
        bool mayInstall;
    };
    const Case cases[] = {{"disconnected", false, true}, {"connected", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configureRuntime = [&c](FakeXrayRuntime &runtime) { runtime.adoptsTunnelOnInitialize = c.connected; };
        MainShellScreen *shell = openShell();
        awaitTask(shell->vpnController()->loadStatus());
        const AppUpdateMayInstall mayInstall = MainShellScreen::mayInstallThrough(shell->vpnController());
        // Starts as the opposite of the expected answer, so a callback that never wrote its result
        // would fail the check.
        bool answer = !c.mayInstall;
        // The lambda captures nothing on purpose: a coroutine copies its parameters into its
        // frame, but captures stay in the lambda object, which is a temporary here. `answer` goes
        // in by reference and outlives the call.
        awaitTask([](AppUpdateMayInstall ask, bool &out) -> QCoro::Task<void> { out = co_await ask(); }(mayInstall,
                                                                                                       answer));
        EXPECT_EQ(answer, c.mayInstall);
        detach(keepRoute(navigator->pushAndRemoveAll(new QWidget)), QStringLiteral("test route"));
        pumpFor(10);

        // The shell and its controller are gone: nothing may be installed through it.
        answer = true;
        // `answer` is set to true first, so the false must come from the callback. The
        // disconnected case shows the difference: the same callback said yes while the shell was
        // open.
        awaitTask([](AppUpdateMayInstall ask, bool &out) -> QCoro::Task<void> { out = co_await ask(); }(mayInstall,
                                                                                                       answer));
        EXPECT_FALSE(answer);
    }
}

// A snack bar sits above the bottom navigation for its whole life: every tab can
// still be tapped under it.
TEST_F(MainShellTest, ASnackBarLeavesTheBottomNavigationUsable)
{
    MainShellScreen *shell = openShell();
    QWidget *navigation = shell->findChild<QWidget *>(QStringLiteral("mainShellNavigation"));
    ASSERT_NE(navigation, nullptr);
    for (bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        for (const LocalLanguage language : {LocalLanguage::russian, LocalLanguage::english}) {
            setLanguage(language);
            const bool ru = language == LocalLanguage::russian;
            // The previous pass ended on Profile, so the tab is set back to Settings; otherwise
            // the tap below would change nothing.
            shell->openTabForTests(MainShellScreen::settings);
            showSnackBar(shell, ru ? QStringLiteral("Настройки VPN сброшены.") : QStringLiteral("VPN settings have been reset."));
            pumpFor(3);
            SnackBar *bar = currentSnackBar(shell);
            ASSERT_NE(bar, nullptr);
            // Both rectangles are mapped into window coordinates, as positions relative to
            // different parents cannot be compared. QRect::bottom() is the last row inside the
            // rectangle, so with the navigation starting at 600 the bar may end at 599 at the
            // latest.
            const QRect navigationArea(navigation->mapTo(window.get(), QPoint(0, 0)), navigation->size());
            const QRect barArea(bar->mapTo(window.get(), QPoint(0, 0)), bar->size());
            EXPECT_LT(barArea.bottom(), navigationArea.top());
            renderTo(QStringLiteral("shell-screens"), QStringLiteral("shell_snack_bar_%1_%2")
                                                          .arg(ru ? QStringLiteral("ru") : QStringLiteral("en"))
                                                          .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
            // A tap on Profile under the bar's life opens the tab.
            QToolButton *profile = destination(shell, "mainShellTabProfile");
            // QTest sends the click straight to the button and would succeed even with the bar on
            // top of it. childAt() asks which widget lies at that point, so this line is what
            // proves the button is uncovered.
            EXPECT_EQ(window->childAt(profile->mapTo(window.get(), profile->rect().center())), profile);
            QTest::mouseClick(profile, Qt::LeftButton);
            pumpFor(3);
            EXPECT_EQ(shell->selectedIndex(), int(MainShellScreen::profile));
            // Hidden by hand so that the next pass finds its own bar and not this one.
            hideCurrentSnackBar(shell);
            pumpFor(3);
        }
    }
    // The theme applies to the whole application, so the dark one is put back for the tests that
    // follow.
    applyAppTheme(AppTheme::darkTheme());
}

TEST_F(MainShellTest, TheShellLooksRightInBothThemesAndFourLanguages)
{
    MainShellScreen *shell = openShell();
    const struct {
        LocalLanguage language;
        const char *code;
    } languages[] = {{LocalLanguage::russian, "ru"},
                     {LocalLanguage::english, "en"},
                     {LocalLanguage::spanish, "es"},
                     {LocalLanguage::portuguese, "pt"}};
    for (bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        for (const auto &language : languages) {
            setLanguage(language.language);
            // Two tabs in four languages and two themes give 16 pictures, and the sign-out
            // question adds 8. Profile comes last because its sign-out button is clicked after
            // this loop.
            for (int index : {int(MainShellScreen::home), int(MainShellScreen::profile)}) {
                shell->openTabForTests(index);
                // Every label fits its destination.
                for (QToolButton *button : shell->findChildren<QToolButton *>()) {
                    if (button->objectName().startsWith(QLatin1String("mainShellTab"))) {
                        // Measured with the button's own font: a label wider than its button would
                        // be cut off, which a translation longer than the English text can cause.
                        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width())
                            << button->text().toStdString();
                    }
                }
                renderTo(QStringLiteral("shell-screens"), QStringLiteral("shell_%1_%2_%3")
                                                              .arg(index == 0 ? QStringLiteral("home")
                                                                              : QStringLiteral("profile"))
                                                              .arg(QLatin1String(language.code))
                                                              .arg(dark ? QStringLiteral("dark")
                                                                        : QStringLiteral("light")));
            }
            // The profile's question, with its two buttons.
            auto *signOut = shell->findChild<QPushButton *>(QStringLiteral("profileSignOut"));
            ASSERT_NE(signOut, nullptr);
            signOut->click();
            // Searched from the window and not from the shell, and searched again at each call, so
            // that one lambda serves to wait both for the dialog to appear and for it to go.
            const auto question = [&] { return window->findChild<QWidget *>(QStringLiteral("profileSignOutDialog")); };
            ASSERT_TRUE(pumpUntil([&] { return question() != nullptr; }));
            renderTo(QStringLiteral("shell-screens"), QStringLiteral("shell_sign_out_%1_%2")
                                                          .arg(QLatin1String(language.code))
                                                          .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
            question()->findChild<QPushButton *>(QStringLiteral("profileSignOutCancel"))->click();
            // The dialog must be gone before the next language, or the next search could find this
            // one and picture it in the wrong language.
            ASSERT_TRUE(pumpUntil([&] { return question() == nullptr; }));
        }
    }
    applyAppTheme(AppTheme::darkTheme());
}

} // namespace
} // namespace tovra
