/*
 * Drives the home tab's state object through its public actions and compares the texts, icons,
 * prompts and service calls that follow. A typical case sets the backend's rights, refreshes the
 * access state, opens the tab with open(), acts through run() and then reads the getters and the
 * log in ScriptedPrompts. Table tests share one fixture across rows, so a row has to drop the tab,
 * and where needed the controller and the fake service, before the next one starts. Work that must
 * be observed half-way is detached and pumped by hand instead of going through run().
 */
#include "tests/features/home/home_fixture.h"

#include "core/storage/unusable_settings_file.h"
#include "core/updates/app_updater.h"
#include "core/vpn/model/vpn_error_texts.h"

namespace tovra {
namespace {

using Choice = HomeScreenPrompts::TrialChoice;

// The view as the state sees it: every request is written to `calls` and answered
// at once from the scripted answers.
class ScriptedPrompts final : public HomeScreenPrompts {
public:
    // Set to false to play a tab that has gone while a callback was still waiting for its frame.
    bool mounted = true;
    QStringList calls;
    // Empty stands for a dialog closed without a choice, as with `serverAnswer` below.
    std::optional<Choice> trialAnswer;
    bool openPlansAnswer = false;
    std::optional<QString> serverAnswer;
    bool contactSupportAnswer = false;
    QString errorMessage;
    QString supportSubject;
    QString supportMessage;
    std::vector<std::function<void()>> frames;

    void runFrames()
    {
        // The due callbacks are moved out first. One that asks for another frame then adds to the
        // emptied list and waits for the next call, and the loop never walks a vector that is
        // growing.
        std::vector<std::function<void()>> due;
        due.swap(frames);
        for (auto &frame : due) {
            frame();
        }
    }

    bool isMounted() const override { return mounted; }
    QCoro::Task<void> showServerUnreachableDialog(QString message) override
    {
        // None of these coroutines waits for anything, so the answer is ready without an
        // event-loop turn. A test therefore sets the answers before it starts the action.
        calls << QStringLiteral("unreachable: ") + message;
        co_return;
    }
    QCoro::Task<std::optional<Choice>> showTrialDialog(bool hasActiveSubscription) override
    {
        // The argument is written into the entry, so comparing the list also checks whether the
        // tab offered a new trial or days on top of a plan.
        calls << (hasActiveSubscription ? QStringLiteral("trial dialog (add days)") : QStringLiteral("trial dialog"));
        co_return trialAnswer;
    }
    QCoro::Task<bool> showSubscriptionRequiredDialog() override
    {
        calls << QStringLiteral("subscription dialog");
        co_return openPlansAnswer;
    }
    void showSnackBar(const QString &text) override { calls << QStringLiteral("snack: ") + text; }
    QCoro::Task<std::optional<QString>> chooseServer(QString selectedValue, QString protocolName) override
    {
        // The protocol comes last, so a test can check it with endsWith() whatever server is
        // selected.
        calls << QStringLiteral("servers: %1 %2").arg(selectedValue, protocolName);
        co_return serverAnswer;
    }
    QCoro::Task<bool> showVpnErrorDialog(QString message, bool offerSupport) override
    {
        calls << (offerSupport ? QStringLiteral("error dialog with support") : QStringLiteral("error dialog"));
        errorMessage = message;
        co_return contactSupportAnswer;
    }
    QCoro::Task<void> openSupport(QString subject, QString message) override
    {
        calls << QStringLiteral("support");
        supportSubject = subject;
        supportMessage = message;
        co_return;
    }
    void afterNextFrame(std::function<void()> callback) override { frames.push_back(std::move(callback)); }
};

class HomeScreenStateTest : public HomeTestBase {
protected:
    void TearDown() override
    {
        // The tab goes before the controller is disposed, so notices sent during the shutdown find
        // no state object to update.
        home.reset();
        HomeTestBase::TearDown();
    }

    // The tab as the shell builds it, after its first load.
    HomeScreenState &open(bool waitForLoad = true)
    {
        // A controller is made only when none is set. One that was disposed but not reset still
        // counts as set, so a test that ends its controller must call makeController() again
        // before opening the tab.
        if (!controller) {
            makeController();
        }
        // The new state is built before the assignment destroys the old one. Loops call
        // home.reset() first, so that two tabs never listen to one controller at the same time.
        home = std::make_unique<HomeScreenState>(controller, [this] { ++plansOpened; }, prompts, access(), settings());
        home->start();
        if (waitForLoad) {
            // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
            // returns a value.
            EXPECT_TRUE(pumpUntil([&] { return !home->isLoading(); }));
        }
        return *home;
    }
    void run(QCoro::Task<void> action)
    {
        bool done = false;
        // The task and the flag are parameters, not captures: a coroutine keeps its parameters in
        // its own frame, while captures would stay in the lambda object.
        auto wrap = [](QCoro::Task<void> inner, bool &flag) -> QCoro::Task<void> {
            co_await std::move(inner);
            flag = true;
        };
        // Detached so that this function can go on turning the event loop and the virtual clock
        // until the flag is set. An action that waits for a loopback reply could not end
        // otherwise.
        detach(wrap(std::move(action), done), QStringLiteral("test action"));
        EXPECT_TRUE(pumpUntil([&] { return done; }));
    }

    ScriptedPrompts prompts;
    std::unique_ptr<HomeScreenState> home;
    int plansOpened = 0;
};

// Reads all the getters of the connection area for one combination of rights and tunnel status, so
// a change that fixes the title but forgets the button or its colour fails in the same row.
TEST_F(HomeScreenStateTest, ShowsEachConnectionStateWithTheRightsBehindIt)
{
    struct Case {
        const char *name;
        Rights rights;
        S status;
        // With this set, driveTo() takes its recovery path and ignores `status`. The row still
        // names connecting, because the hourglass check below compares against it.
        bool recovering;
        const char *title;
        const char *subtitle;
        HomeStatusIcon icon;
        quint32 iconColor;
        const char *button;
        quint32 buttonColor;
        HomeConnectIcon buttonIcon;
        bool buttonBusy;
        bool serverButtonEnabled;
    };
    using I = HomeStatusIcon;
    using B = HomeConnectIcon;
    namespace c = homeColors;
    // The first three rows share the disconnected status and differ only in rights: a plan gives
    // "Connect", while an open or a used trial turns the same button into "Get access".
    const Case cases[] = {
        {"off", Rights::premium, S::disconnected, false, "Not protected", "VPN is currently off", I::shieldOutline,
         c::slate, "Connect", c::accent, B::power, false, true},
        {"trial offered", Rights::trialOffered, S::disconnected, false, "Trial available", "A 7-day trial is available",
         I::openPadlock, c::accent, "Get access", c::accent, B::power, false, true},
        {"trial used", Rights::trialUsed, S::disconnected, false, "Subscription required", "Purchase a plan to connect",
         I::openPadlock, c::accent, "Get access", c::accent, B::power, false, true},
        {"connecting", Rights::premium, S::connecting, false, "Connecting...", "Tap Cancel to stop connecting",
         I::hourglass, c::accent, "Cancel", c::grey, B::close, false, false},
        {"protected", Rights::premium, S::connected, false, "Protected", "Traffic is routed through VPN",
         I::shieldCheck, c::green, "Disconnect", c::red, B::powerOff, false, true},
        {"disconnecting", Rights::premium, S::disconnecting, false, "Disconnecting...",
         "Disconnecting the secure connection", I::power, c::red, "Disconnecting...", c::darkRed, B::progress, true,
         false},
        {"error", Rights::premium, S::error, false, "Connection error",
         "Try changing the server, changing the protocol in settings, or reconnecting", I::errorOutline, c::alertRed,
         "Retry", c::alertRed, B::power, false, true},
        {"recovering", Rights::premium, S::connecting, true, "Reconnecting...", "Tap Cancel to stop connecting",
         I::hourglass, c::accent, "Cancel", c::grey, B::close, false, false},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        setRights(t.rights);
        // The rights are brought up to date before the tab opens, because setRights() alone
        // changes nothing in memory.
        runSync(access().refresh());
        makeController();
        HomeScreenState &s = open();
        driveTo(t.status, t.recovering);
        EXPECT_EQ(s.statusTitle(), QString::fromUtf8(t.title));
        EXPECT_EQ(s.statusSubtitle(), QString::fromUtf8(t.subtitle));
        EXPECT_EQ(s.statusIcon(), t.icon);
        EXPECT_EQ(s.statusIconColor(), t.iconColor);
        EXPECT_EQ(s.showsHourglass(), t.status == S::connecting);
        EXPECT_EQ(s.connectButtonText(), QString::fromUtf8(t.button));
        EXPECT_EQ(s.connectButtonColor(), t.buttonColor);
        EXPECT_EQ(s.connectButtonIcon(), t.buttonIcon);
        EXPECT_EQ(s.isConnectionButtonBusy(), t.buttonBusy);
        EXPECT_EQ(s.isServerButtonEnabled(), t.serverButtonEnabled);
        home.reset();
        disposeController();
        controller.reset();
        // Scripts and holds stay on the fake. The connecting row leaves `holdConnects` on, and the
        // protected row after it would never get through with the same object.
        service = std::make_shared<FakeVpnService>();
        service->clock = &scheduler;
    }
}

TEST_F(HomeScreenStateTest, LoadingAndUnsettledAccessAnnounceTheCheck)
{
    // The hold is set before the tab opens, so it catches the subscription read of the first load
    // and keeps the tab in its loading state.
    auto *held = new HeldReply(backend.holdNext("GET", "/api/subscriptions/me"));
    HomeScreenState &s = open(false);
    pumpFor(3); // the controller's status is read; the rights are not in yet
    EXPECT_TRUE(s.isLoading());
    EXPECT_EQ(s.statusTitle(), QStringLiteral("Checking access..."));
    EXPECT_EQ(s.statusSubtitle(), QStringLiteral("Checking access and subscription state."));
    EXPECT_EQ(s.statusIcon(), HomeStatusIcon::hourglass);
    EXPECT_EQ(s.connectButtonText(), QStringLiteral("Checking access..."));
    EXPECT_TRUE(s.isConnectionButtonBusy());
    EXPECT_TRUE(s.isServerButtonEnabled()) << "the first load does not hold the server choice";
    EXPECT_EQ(s.accessCardTitle(), QStringLiteral("Checking access"));
    EXPECT_EQ(s.accessCardButtonText(), QStringLiteral("..."));
    EXPECT_FALSE(s.isAccessCardButtonEnabled());
    // The held read ends with a failure and not with the premium answer from SetUp(), so loading
    // finishes while the rights are still unknown.
    held->release(FakeReply::json(503, Json{{"code", "SERVICE_UNAVAILABLE"}}));
    delete held;
    ASSERT_TRUE(pumpUntil([&] { return !s.isLoading(); }));

    // Unknown rights are not shown as missing rights: the title and the button stay those of a
    // tunnel that is off, and only the subtitle and the card tell of the failure. The expected
    // text is read from the access state, so its wording can change without touching this test.
    EXPECT_FALSE(s.accessSettled());
    EXPECT_EQ(s.statusTitle(), QStringLiteral("Not protected"));
    EXPECT_EQ(s.statusSubtitle(), access().accessErrorText());
    EXPECT_EQ(s.connectButtonText(), QStringLiteral("Connect"));
    EXPECT_EQ(s.accessCardTitle(), QStringLiteral("Subscription unavailable"));
    EXPECT_EQ(s.accessCardSubtitle(), access().accessErrorText());
    EXPECT_EQ(s.accessCardButtonText(), QStringLiteral("Retry"));
}

// The card depends on two facts, the plan and the trial. With premium and an unused trial the
// offer wins: the title is "7 days free" and the button "+7 days", not "Premium" and "Plans".
TEST_F(HomeScreenStateTest, AccessCardWordsEachRightInEachLanguage)
{
    struct Case {
        Rights rights;
        LocalLanguage language;
        const char *title;
        const char *subtitle;
        const char *button;
        // Compared with hasAccess(): true for a running trial and for a plan with an open trial
        // offer, false when the trial is merely offered or used up.
        bool badge;
    };
    const Case cases[] = {
        {Rights::trialOffered, LocalLanguage::english, "7 days free", "Trial access is available.", "Activate", false},
        {Rights::trialOffered, LocalLanguage::russian, "7 дней бесплатно", "Пробный доступ доступен.", "Активировать", false},
        {Rights::premiumTrialOffered, LocalLanguage::english, "7 days free", "Can be added to the current plan.",
         "+7 days", true},
        {Rights::premiumTrialOffered, LocalLanguage::russian, "7 дней бесплатно", "Можно добавить к текущему тарифу.",
         "+7 дней", true},
        {Rights::trialActive, LocalLanguage::english, "Trial period", "5 days left.", "Buy", true},
        {Rights::trialActive, LocalLanguage::russian, "Пробный период", "Осталось: 5 дн.", "Купить", true},
        {Rights::premium, LocalLanguage::english, "Premium", "20 days left.", "Plans", true},
        {Rights::family, LocalLanguage::english, "Family Premium", "12 days left.", "Plans", true},
        {Rights::family, LocalLanguage::russian, "Family Premium", "Осталось: 12 дн.", "Тарифы", true},
        {Rights::trialUsed, LocalLanguage::english, "No active plan", "No active plan.", "Plans", false},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.title);
        setRights(t.rights);
        setLanguage(t.language);
        runSync(access().refresh());
        // The first row makes the controller and the later ones reuse it; only the tab is rebuilt,
        // so each row starts from a fresh load.
        HomeScreenState &s = open();
        EXPECT_EQ(s.accessCardTitle(), QString::fromUtf8(t.title));
        EXPECT_EQ(s.accessCardSubtitle(), QString::fromUtf8(t.subtitle));
        EXPECT_EQ(s.accessCardButtonText(), QString::fromUtf8(t.button));
        EXPECT_EQ(s.access().hasAccess(), t.badge);
        home.reset();
    }

    // Spanish and Portuguese translate the card but keep the two trial labels English.
    setRights(Rights::trialOffered);
    runSync(access().refresh());
    for (const LocalLanguage language : {LocalLanguage::spanish, LocalLanguage::portuguese}) {
        setLanguage(language);
        HomeScreenState &s = open();
        EXPECT_EQ(s.accessCardButtonText(), QStringLiteral("Activate"));
        // Only a difference from the English text is asked for, so a translation can be reworded
        // freely while a missing one that falls back to English is caught.
        EXPECT_NE(s.accessCardTitle(), QStringLiteral("7 days free"));
        EXPECT_NE(s.statusTitle(), QStringLiteral("Trial available"));
        home.reset();
    }
}

// The selected value may be a node identifier, a country name in either language, a short code or
// an unknown string, and the display has to cope with each of these forms.
TEST_F(HomeScreenStateTest, DisplaysTheSelectedServerInTheLanguage)
{
    struct Case {
        const char *value;
        const char *english;
        const char *russian;
    };
    // Identifiers and names have separate wordings: "node_cascade_us" is shown as "United States",
    // but the value "United States" as "USA". Matching is case-sensitive, so "germany" comes back
    // as it is, and so does an unknown name with markup characters in it.
    const Case cases[] = {
        {"node_cascade_de", "Germany", "Германия"},   {"node_cascade_us", "United States", "США"},
        {"Germany", "Germany", "Германия"},           {"Германия", "Germany", "Германия"},
        {"United States", "USA", "США"},              {"SG", "Singapore", "Сингапур"},
        {"Автовыбор", "Auto-select", "Автовыбор"},    {"Amsterdam <b>", "Amsterdam <b>", "Amsterdam <b>"},
        {"germany", "germany", "germany"},
    };
    makeController();
    for (const Case &t : cases) {
        SCOPED_TRACE(t.value);
        // Set through the controller and not through openServers(), which would turn an unknown
        // name such as "Amsterdam" into the automatic choice before it could be displayed.
        run(controller->changeServer(QString::fromUtf8(t.value), {}, QString()));
        setLanguage(LocalLanguage::english);
        HomeScreenState &s = open();
        EXPECT_EQ(s.displayedServer(), QString::fromUtf8(t.english));
        // The language changes under the same open tab, so a name worked out once and kept would
        // fail the second check.
        setLanguage(LocalLanguage::russian);
        EXPECT_EQ(s.displayedServer(), QString::fromUtf8(t.russian));
        home.reset();
    }
}

TEST_F(HomeScreenStateTest, EveryActionHandsTheControllerTheSettingsOfTheMoment)
{
    HomeScreenState &s = open();
    struct Case {
        LocalDnsMode mode;
        QStringList dns;
    };
    // No servers of its own: the server's resolvers are used.
    (void)runSync(settings().setDnsMode(LocalDnsMode::automatic));
    // An empty list is a valid answer here and not a failed lookup.
    EXPECT_TRUE(s.dnsServers().isEmpty());
    const Case cases[] = {
        {LocalDnsMode::quad9, {QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112")}},
        {LocalDnsMode::cloudflare, {QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")}},
    };
    // The tab is opened once, before the loop, and the DNS mode changes under it. Values copied at
    // construction would pass the old resolvers to the second connect.
    for (const Case &t : cases) {
        (void)runSync(settings().setDnsMode(t.mode));
        run(s.toggleConnection());
        ASSERT_EQ(controller->status(), S::connected);
        // Guards the last() calls below, which must not be made on an empty list.
        ASSERT_FALSE(service->connectedWith.isEmpty());
        EXPECT_EQ(service->connectedWith.last().dnsServers, t.dns);
        EXPECT_EQ(service->connectedWith.last().protocol, QStringLiteral("VLESS_REALITY"));
        // The second press disconnects, so the next row begins with the tunnel down and its first
        // press connects again.
        run(s.toggleConnection());
        ASSERT_EQ(controller->status(), S::disconnected);
    }
}

TEST_F(HomeScreenStateTest, ConnectsAutomaticallyOnceAfterLoadingWhenEverythingAllows)
{
    struct Case {
        const char *name;
        bool autoConnect;
        Rights rights;
        S tunnel;
        bool connects;
    };
    // The first two rows meet all the conditions; each later one breaks a single condition. "No
    // access" and "rights unknown" are separate rows because a 503 leaves the rights undecided,
    // and that must not count as permission either.
    const Case cases[] = {
        {"plan and switch on", true, Rights::premium, S::disconnected, true},
        {"running trial", true, Rights::trialActive, S::disconnected, true},
        {"switch off", false, Rights::premium, S::disconnected, false},
        {"no access", true, Rights::trialUsed, S::disconnected, false},
        {"rights unknown", true, Rights::unreachable, S::disconnected, false},
        {"tunnel already up", true, Rights::premium, S::connected, false},
        {"controller in error", true, Rights::premium, S::error, false},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        (void)runSync(settings().setAutoConnect(t.autoConnect));
        setRights(t.rights);
        runSync(access().refresh());
        makeController();
        // The tunnel's state is put on the fake before the tab opens, so the controller finds it
        // at its first status read instead of going through a connect that would spoil the count.
        if (t.tunnel == S::connected) {
            service->status = S::connected; // an earlier run left it up
        } else if (t.tunnel == S::error) {
            service->initializeFailCode = QStringLiteral("VPN_RUNTIME_INITIALIZATION_FAILED");
        }
        HomeScreenState &s = open();
        // That nothing connects can be shown only by giving it time: these turns let a wrongly
        // queued connect run before the count is read.
        pumpFor(5);
        EXPECT_EQ(connects(), t.connects ? 1 : 0);
        // The flag marks an attempt really made. A refused row leaves it false, so access gained
        // later can still use the one automatic connect.
        EXPECT_EQ(s.autoConnectAttempted(), t.connects);
        if (t.connects) {
            EXPECT_EQ(service->connectedWith.first().protocol, QStringLiteral("VLESS_REALITY"));
            // The flag is never cleared: a drop and later access notices connect nothing more.
            run(controller->disconnect());
            runSync(access().refresh());
            pumpFor(5);
            EXPECT_EQ(connects(), 1);
        }
        home.reset();
        controller->dispose();
        pumpFor(5);
        // The list of calls belongs to the fake, so a new one also sets connects() back to zero
        // for the next row.
        service = std::make_shared<FakeVpnService>();
        service->clock = &scheduler;
    }
}

// The settings and the rights allow a connect from the start here; the first load alone holds it
// back.
TEST_F(HomeScreenStateTest, AutomaticConnectWaitsForTheFirstLoad)
{
    (void)runSync(settings().setAutoConnect(true));
    makeController();
    service->statusGate.close(); // the controller's first status read waits
    HomeScreenState &s = open(false);
    // This notice arrives with access granted while the tab still loads. Acting on it would
    // connect before the controller knows whether a tunnel is already up.
    runSync(access().refresh()); // an access notice during loading
    pumpFor(5);
    EXPECT_TRUE(s.isLoading());
    EXPECT_EQ(connects(), 0);
    service->statusGate.open();
    // Nothing else is triggered after the gate opens, so the connect has to come from the end of
    // the load itself.
    ASSERT_TRUE(pumpUntil([&] { return connects() == 1; }));
    EXPECT_FALSE(s.isLoading());
}

// Counts the subscription reads around a press to show when the button goes to the network.
// Settled rights are used as they stand, and unsettled ones are read again before anything
// connects.
TEST_F(HomeScreenStateTest, ConnectButtonChecksAccessOnlyWhenItIsNotSettled)
{
    HomeScreenState &s = open();
    const int reads = subscriptionReads();
    run(s.toggleConnection());
    EXPECT_EQ(controller->status(), S::connected);
    EXPECT_EQ(subscriptionReads(), reads) << "settled access needs no request";
    run(s.toggleConnection());
    EXPECT_EQ(controller->status(), S::disconnected);

    // Unsettled: the press refreshes first; an unreachable backend shows the dialog.
    setRights(Rights::unreachable);
    // A failed refresh takes back what was known: the rights were settled as premium a moment ago
    // and are unsettled now, which sends the next press down the checking path.
    runSync(access().refresh());
    ASSERT_FALSE(s.accessSettled());
    run(s.toggleConnection());
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("unreachable: ") + access().accessErrorText()});
    // Still the one connect from the first press, so the failed check started none.
    EXPECT_EQ(connects(), 1);
    // The check has to clear its flag on the failing path too, or the button would stay busy.
    EXPECT_FALSE(s.isCheckingAccess());

    // The refresh succeeds: the same press connects.
    prompts.calls.clear();
    setRights(Rights::premium);
    // No refresh is made by the test here. The press itself has to fetch the new answer and then
    // go on to connect, without a second press.
    run(s.toggleConnection());
    EXPECT_TRUE(prompts.calls.isEmpty());
    EXPECT_EQ(controller->status(), S::connected);
    EXPECT_EQ(connects(), 2);
}

// A press without access opens a dialog instead of connecting, and the answer decides what
// follows. An offered trial leads to the trial dialog, a used one to the subscription dialog.
TEST_F(HomeScreenStateTest, AccessDialogsOfTheConnectButton)
{
    struct Case {
        const char *name;
        Rights rights;
        std::optional<Choice> trialAnswer;
        bool openPlansAnswer;
        QStringList calls;
        int plansOpened;
        bool connected;
    };
    // Buying and opening the plans both end in the plans callback, once. Closing either dialog
    // leads nowhere, and only the activated trial shows a snack bar and brings the tunnel up.
    const Case cases[] = {
        {"trial cancelled", Rights::trialOffered, std::nullopt, false, {QStringLiteral("trial dialog")}, 0, false},
        {"buy instead", Rights::trialOffered, Choice::buy, false, {QStringLiteral("trial dialog")}, 1, false},
        {"trial activated", Rights::trialOffered, Choice::activate, false,
         {QStringLiteral("trial dialog"), QStringLiteral("snack: 7-day trial activated.")}, 0, true},
        {"subscription closed", Rights::trialUsed, std::nullopt, false, {QStringLiteral("subscription dialog")}, 0, false},
        {"open plans", Rights::trialUsed, std::nullopt, true, {QStringLiteral("subscription dialog")}, 1, false},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        (void)runSync(settings().setAutoConnect(true));
        setRights(t.rights);
        runSync(access().refresh());
        // The activation reply carries the running trial itself, while the two GET routes go on
        // answering that there is no plan.
        backend.onJson("POST", "/api/subscriptions/trial", 200, subscriptionAnswer("PREMIUM", "TRIAL", true, 7));
        makeController();
        HomeScreenState &s = open();
        // Cleared after the tab has opened, so the list holds only what the press brings about.
        prompts.calls.clear();
        prompts.trialAnswer = t.trialAnswer;
        prompts.openPlansAnswer = t.openPlansAnswer;
        plansOpened = 0;
        run(s.toggleConnection());
        pumpFor(5);
        EXPECT_EQ(prompts.calls, t.calls);
        EXPECT_EQ(plansOpened, t.plansOpened);
        // An activated trial starts the one automatic connect.
        EXPECT_EQ(controller->status() == S::connected, t.connected);
        // Automatic connect is on in all rows, so the flag staying false shows that a closed
        // dialog or a visit to the plans does not use up the single attempt.
        EXPECT_EQ(s.autoConnectAttempted(), t.connected);
        home.reset();
        controller->dispose();
        pumpFor(5);
        service = std::make_shared<FakeVpnService>();
        service->clock = &scheduler;
    }
}

// A failed activation must leave the offer in place: the same tab is used for all rows, and each
// of them expects the trial dialog to open again.
TEST_F(HomeScreenStateTest, FailedTrialActivationSaysWhy)
{
    setRights(Rights::trialOffered);
    HomeScreenState &s = open();
    prompts.trialAnswer = Choice::activate;
    struct Case {
        FakeReply reply;
        const char *snack;
    };
    // A used trial has its own sentence, chosen by the code in the reply. The 500 shares the
    // general one with a 200 whose body lacks the expected fields, so success is not judged by the
    // HTTP status alone.
    const Case cases[] = {
        {FakeReply::json(409, Json{{"code", "TRIAL_ALREADY_USED"}}),
         "snack: The trial has already been used. Choose a subscription."},
        {FakeReply::json(500, Json{{"code", "INTERNAL"}}), "snack: Could not activate the trial period."},
        // Not a backend error: a broken answer still tells the user.
        {FakeReply::json(200, Json{{"nothing", true}}), "snack: Could not activate the trial period."},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.snack);
        backend.on("POST", "/api/subscriptions/trial", t.reply);
        prompts.calls.clear();
        run(s.handleAccessCardAction());
        // The dialog comes first and the snack bar after it; comparing the whole list also shows
        // that no further prompt follows.
        EXPECT_EQ(prompts.calls, (QStringList{QStringLiteral("trial dialog"), QString::fromUtf8(t.snack)}));
        EXPECT_EQ(connects(), 0);
    }
}

// One button, several actions: it offers the trial while one is open, opens the plans otherwise,
// and tries the access check again when the rights are unknown.
TEST_F(HomeScreenStateTest, AccessCardActionFollowsTheRights)
{
    struct Case {
        Rights rights;
        QStringList calls;
        int plansOpened;
    };
    const Case cases[] = {
        {Rights::trialOffered, {QStringLiteral("trial dialog")}, 0},
        {Rights::premiumTrialOffered, {QStringLiteral("trial dialog (add days)")}, 0},
        {Rights::premium, {}, 1},
        {Rights::trialUsed, {}, 1},
        {Rights::unreachable, {QStringLiteral("unreachable: <error>")}, 0},
    };
    for (const Case &t : cases) {
        setRights(t.rights);
        runSync(access().refresh());
        HomeScreenState &s = open();
        prompts.calls.clear();
        plansOpened = 0;
        run(s.handleAccessCardAction());
        QStringList expected = t.calls;
        // The error text is known only at run time, so the table holds a marker that is replaced
        // here. The other rows have no marker and stay unchanged.
        expected.replaceInStrings(QStringLiteral("<error>"), access().accessErrorText());
        EXPECT_EQ(prompts.calls, expected);
        EXPECT_EQ(plansOpened, t.plansOpened);
        home.reset();
    }
}

// The two passing states treat the button differently. Connecting must stay cancellable, while a
// disconnect under way accepts no further press.
TEST_F(HomeScreenStateTest, ButtonStaysACancelWhileConnectingAndRestsWhileDisconnecting)
{
    HomeScreenState &s = open();
    // Without the hold the fake would finish the connect within the turns below, and the press
    // would find the tunnel already up.
    service->holdConnects = true;
    detach(s.toggleConnection(), QStringLiteral("connect"));
    pumpFor(3);
    ASSERT_EQ(controller->status(), S::connecting);
    EXPECT_FALSE(s.isConnectionButtonBusy());
    detach(s.toggleConnection(), QStringLiteral("cancel"));
    // Checked without turning the event loop in between, so the status has to change within the
    // press itself, before the tunnel has answered.
    ASSERT_EQ(controller->status(), S::disconnecting) << "the press while connecting disconnects";
    EXPECT_TRUE(s.isConnectionButtonBusy());
    EXPECT_FALSE(s.isServerButtonEnabled());
    const int before = int(service->calls.size());
    run(s.toggleConnection()); // pressed again while disabled: nothing
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == S::disconnected; }));
    // A press that was wrongly accepted while disconnecting would show up as a second connect.
    EXPECT_EQ(service->calls.filter(QStringLiteral("connect ")).size(), 1);
    EXPECT_GE(int(service->calls.size()), before);
}

TEST_F(HomeScreenStateTest, ServerChoiceStoresAndHandsOnTheMappedValue)
{
    struct Case {
        LocalLanguage language;
        const char *picked;
        LocalDefaultServer stored;
        const char *controllerValue;
    };
    // One pick yields two values: the setting that is stored and the string the controller gets.
    // "Germany" is stored as germany and handed on as "Германия", and an unknown place such as
    // "Amsterdam" becomes the automatic choice in both.
    const Case cases[] = {
        {LocalLanguage::english, "node_cascade_de", LocalDefaultServer::cascadeDe, "node_cascade_de"},
        {LocalLanguage::english, "Germany", LocalDefaultServer::germany, "Германия"},
        {LocalLanguage::russian, "Сингапур", LocalDefaultServer::cascadeSg, "node_cascade_sg"},
        {LocalLanguage::english, "Атлантида", LocalDefaultServer::auto_, "Автовыбор"},
        {LocalLanguage::english, "Amsterdam", LocalDefaultServer::auto_, "Автовыбор"},
        // A country's translated name stands for that country.
        {LocalLanguage::spanish, "Alemania", LocalDefaultServer::germany, "Германия"},
        {LocalLanguage::portuguese, "Países Baixos", LocalDefaultServer::netherlands, "Нидерланды"},
    };
    HomeScreenState &s = open();
    for (const Case &t : cases) {
        SCOPED_TRACE(t.picked);
        // The row then starts from France, which no row expects, so a choice that was not stored
        // cannot pass by matching the value left by the row before.
        setLanguage(t.language);
        (void)runSync(settings().setDefaultServer(LocalDefaultServer::france));
        prompts.calls.clear();
        prompts.serverAnswer = QString::fromUtf8(t.picked);
        run(s.openServers());
        // value(0) gives an empty string when nothing was recorded, so a missing prompt fails the
        // check instead of reading past the end of the list.
        EXPECT_EQ(prompts.calls.value(0).left(8), QStringLiteral("servers:"));
        EXPECT_TRUE(prompts.calls.value(0).endsWith(QStringLiteral(" VLESS_REALITY")));
        EXPECT_EQ(settings().defaultServer(), t.stored);
        EXPECT_EQ(controller->selectedServer(), QString::fromUtf8(t.controllerValue));
        EXPECT_EQ(s.selectedServer(), QString::fromUtf8(t.controllerValue));
        EXPECT_FALSE(s.isOpeningServers());
    }

    // Closed without a choice: the selection stays.
    prompts.serverAnswer.reset();
    run(s.openServers());
    // This is the value of the last row above, whose "Países Baixos" stands for the Netherlands.
    EXPECT_EQ(controller->selectedServer(), QStringLiteral("Нидерланды"));
    EXPECT_FALSE(s.isOpeningServers());

    // Connected to another server: the choice replaces the connection.
    run(s.toggleConnection());
    ASSERT_EQ(controller->status(), S::connected);
    setLanguage(LocalLanguage::english);
    prompts.serverAnswer = QStringLiteral("Germany");
    run(s.openServers());
    EXPECT_EQ(controller->status(), S::connected);
    // The status alone would not show the change, since it reads connected before and after. The
    // server of the last connect does: "Germany" leads to the German node of the fixture.
    EXPECT_EQ(service->connectedWith.last().serverId, QStringLiteral("node_de_1"));
}

// A choice the file does not take still holds for this run: the button comes back,
// and the shown server, the settings and the connection keep one value.
TEST_F(HomeScreenStateTest, AServerChoiceTheFileDoesNotTakeStillReachesTheConnection)
{
    HomeScreenState &s = open();
    setLanguage(LocalLanguage::english);
    run(s.toggleConnection());
    ASSERT_EQ(controller->status(), S::connected);
    // Writes begin to fail only after the tunnel is up, so the server choice is the first change
    // that cannot be saved.
    platform.settings.failWrites = true;
    prompts.serverAnswer = QStringLiteral("Germany");
    run(s.openServers());
    EXPECT_FALSE(s.isOpeningServers());
    EXPECT_TRUE(s.isServerButtonEnabled());
    // The setting holds the new value in memory although the write failed; it is not rolled back
    // to agree with the file.
    EXPECT_EQ(settings().defaultServer(), LocalDefaultServer::germany);
    EXPECT_EQ(s.selectedServer(), controller->selectedServer());
    EXPECT_EQ(controller->status(), S::connected);
    EXPECT_EQ(service->connectedWith.last().serverId, QStringLiteral("node_de_1"));
    // The file's own notice, with its path, tells the first failure; each later choice
    // the file does not take is told on the tab.
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    const QString notSaved = QStringLiteral("snack: The change was not saved: it applies until Tovra is closed.");
    // The first failure is already told by the settings file's own notice, so the snack bar would
    // say it twice.
    EXPECT_FALSE(prompts.calls.contains(notSaved));
    prompts.serverAnswer = QStringLiteral("Netherlands");
    run(s.openServers());
    EXPECT_EQ(settings().defaultServer(), LocalDefaultServer::netherlands);
    EXPECT_EQ(s.selectedServer(), controller->selectedServer());
    EXPECT_EQ(service->connectedWith.last().serverId, QStringLiteral("node_nl_1"));
    // Exactly one after two failed choices: the first gave none and the second gave this one.
    EXPECT_EQ(prompts.calls.count(notSaved), 1);
    platform.settings.failWrites = false;
}

// The dialog is tied to an error episode, not to the notices about it. It waits for the next
// frame, appears once, and may return only after the controller has been busy again, even for the
// same code.
TEST_F(HomeScreenStateTest, ErrorDialogShowsOncePerCodeWhileTheErrorStays)
{
    AppUpdater::instance(); // no installed version known yet
    HomeScreenState &s = open();
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_PERMISSION_DENIED")}};
    run(s.toggleConnection());
    ASSERT_EQ(controller->status(), S::error);
    EXPECT_TRUE(prompts.calls.isEmpty()) << "only after the next frame";
    prompts.runFrames();
    // The frame callback only starts the dialog; the turns let the coroutine behind it run to its
    // end.
    pumpFor(3);
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("error dialog")}) << "a code with its own text";
    // The expected text is put together from the shared message for the code and the tab's own
    // hint, so the test checks the joining and not the wording of the message.
    EXPECT_EQ(prompts.errorMessage, vpnErrorMessage(QStringLiteral("VPN_PERMISSION_DENIED"), false) +
                                        QStringLiteral("\n\nTry another server, change the protocol in settings, or connect again."));
    EXPECT_FALSE(s.isVpnErrorDialogOpen());

    // More notices while the error stays and nothing runs: nothing more.
    emit controller->changed();
    emit controller->changed();
    prompts.runFrames();
    pumpFor(3);
    EXPECT_EQ(prompts.calls.size(), 1);

    // A new attempt fails with the same code: shown again, now with support for a
    // code without a text of its own, which opens the prefilled ticket.
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_ENGINE_START_FAILED")}};
    // Answering yes makes the tab go on from the dialog to the support form, which is the third
    // entry expected below.
    prompts.contactSupportAnswer = true;
    run(s.toggleConnection());
    prompts.runFrames();
    pumpFor(3);
    // The list was not cleared, so its first entry is still the dialog of the first failure.
    EXPECT_EQ(prompts.calls, (QStringList{QStringLiteral("error dialog"), QStringLiteral("error dialog with support"),
                                          QStringLiteral("support")}));
    EXPECT_EQ(prompts.supportSubject, QStringLiteral("Cannot connect to VPN"));
    // The ticket has to carry what support would otherwise have to ask for: the selected server as
    // the user sees it, the protocol and the platform.
    EXPECT_TRUE(prompts.supportMessage.contains(QStringLiteral("Auto-select"))) << prompts.supportMessage.toStdString();
    EXPECT_TRUE(prompts.supportMessage.contains(QStringLiteral("VLESS")));
    EXPECT_TRUE(prompts.supportMessage.contains(QStringLiteral("windows")));

    // Same code again after the controller was busy in between: shown again.
    prompts.calls.clear();
    prompts.contactSupportAnswer = false;
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_ENGINE_START_FAILED")}};
    // The press retries from the error state. Being busy during that attempt is what lets the same
    // code open the dialog again.
    run(s.toggleConnection());
    prompts.runFrames();
    pumpFor(3);
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("error dialog with support")});

    // Gone before the frame: nothing is shown.
    prompts.calls.clear();
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_PERMISSION_DENIED")}};
    run(s.toggleConnection());
    // The tab goes away between the error and the frame. The callback is already queued and still
    // runs, so it has to ask isMounted() itself before it shows anything.
    prompts.mounted = false;
    prompts.runFrames();
    pumpFor(3);
    EXPECT_TRUE(prompts.calls.isEmpty());
}

// The tab listens to the settings as a whole but redraws only for what it displays. Other changes
// are read when an action needs them and should cost no redraw.
TEST_F(HomeScreenStateTest, LanguageChangeRedrawsOtherSettingsDoNot)
{
    HomeScreenState &s = open();
    int redraws = 0;
    s.addListener(&s, [&] { ++redraws; });
    (void)runSync(settings().setAutoConnect(true));
    (void)runSync(settings().setDnsMode(LocalDnsMode::yandex));
    EXPECT_EQ(redraws, 0);
    setLanguage(LocalLanguage::russian);
    // Exactly one redraw for the change, and the getters below already answer in the new language
    // on the same tab object.
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(s.statusTitle(), QStringLiteral("Не защищено"));
    EXPECT_EQ(s.connectButtonText(), QStringLiteral("Подключиться"));
    EXPECT_EQ(s.serverCaption(), QStringLiteral("Текущий сервер для подключения"));
}

} // namespace
} // namespace tovra
