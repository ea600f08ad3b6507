/*
 * Drives the alert controller against a fake backend, a recording toast platform and a test clock,
 * and checks which listed notifications become toasts. Each poll fetches the list, compares it
 * with the stored seen ids, raises at most one toast for what is fresh, and records the ids. Tests
 * steer this by replacing the list, then advancing the clock, changing a setting or answering the
 * change feed. The last two tests call plain functions with no controller at all.
 */
#include "features/notifications/data/account_live_updates.h"
#include "features/notifications/data/notification_alert_controller.h"

#include "platform/json_file_settings_store.h"
#include "tests/features/notifications/notifications_fixture.h"
#include "tests/support/temp_dir.h"

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// The defaults give an unread support reply, the simplest item that can raise a toast. A JSON null
// as readAt means unread; pass a time string for an item that was read elsewhere.
Json alertItem(const QString &id, const char *kind = "SUPPORT_REPLY", Json readAt = nullptr)
{
    return Json{{"id", id.toStdString()}, {"kind", kind}, {"targetId", "t"}, {"senderEmail", nullptr},
                {"createdAt", "2026-01-01T10:00:00Z"}, {"readAt", readAt}};
}

// Owns the live updates and the controller that points at them. The controller is not built in
// SetUp, so a test can first arrange stored ids, failures or a launch by toast.
class AlertsTest : public NotificationsTestBase {
protected:
    void SetUp() override
    {
        // The base goes first because the options below need the backend's origin. The empty list
        // is set before any controller exists, so a start poll always has an answer.
        NotificationsTestBase::SetUp();
        AccountLiveUpdatesOptions liveOptions;
        liveOptions.http = backendClientOptions(BackendClientProfile::changeFeed, backend.origin());
        live = std::make_unique<AccountLiveUpdates>(std::move(liveOptions));
        signIn();
        setList({});
    }
    void TearDown() override
    {
        // The controller holds a raw pointer to the live updates, so it has to be destroyed before
        // them, and both before the base takes down what they use.
        controller.reset();
        live.reset();
        NotificationsTestBase::TearDown();
    }

    // Replaces the whole reply rather than adding to it, so callers pass older items again to keep
    // them listed.
    void setList(const QList<Json> &items)
    {
        Json list = Json::array();
        for (const Json &i : items) {
            list.push_back(i);
        }
        backend.onJson("GET", "/api/notifications", 200, Json{{"items", list}});
    }
    // No settings store is given, and the seen ids then land in platform.settings, which is where
    // seen() reads them.
    void makeController()
    {
        NotificationAlertControllerOptions options;
        options.inbox.http = backendClientOptions(BackendClientProfile::inbox, backend.origin());
        options.liveUpdates = live.get();
        options.imageUri = QStringLiteral("file:///opt/tovra/data/app_assets/images/tovra_notification_avatar.png");
        controller = std::make_unique<NotificationAlertController>(std::move(options));
    }
    // Returns once the controller's start has finished, and that includes the first poll: tests
    // read its results straight afterwards.
    void start()
    {
        makeController();
        runSync(controller->start([this] { ++opened; }));
    }
    void poll()
    {
        // The count is taken before the clock moves. Waiting for isPolling() to be false would not
        // be enough, since that also holds before the poll has begun; one more request shows that
        // it ran.
        const int before = requestsTo("GET", "/api/notifications");
        advance(30000);
        ASSERT_TRUE(pumpUntil([&] {
            return requestsTo("GET", "/api/notifications") > before && !controller->isPolling();
        }));
    }
    QStringList seen()
    {
        // The placeholder keeps a set that was never written apart from one that was written
        // empty.
        return platform.settings.getStringList(NotificationAlertController::seenSetKey("u1")).value_or(QStringList{"<none>"});
    }
    QStringList toastTitles() const
    {
        QStringList out;
        for (const auto &t : platform.toasts.shown) {
            out << t.title + " | " + t.body;
        }
        return out;
    }

    std::unique_ptr<AccountLiveUpdates> live;
    std::unique_ptr<NotificationAlertController> controller;
    int opened = 0;
};

TEST_F(AlertsTest, TheFirstPollOnlyRecordsABaselineAndLaterItemsRaiseOneToastEach)
{
    setList({alertItem("old1"), alertItem("old2")});
    start();
    EXPECT_TRUE(platform.toasts.shown.isEmpty()) << "nothing that existed at start is alerted";
    EXPECT_EQ(seen(), (QStringList{"old1", "old2"}));
    ASSERT_EQ(platform.toasts.initializeCalls.size(), 1);
    EXPECT_EQ(platform.toasts.initializeCalls[0].appName, QStringLiteral("Tovra"));
    EXPECT_TRUE(controller->isNativeReady());

    struct Case {
        const char *name;
        QList<Json> added;
        const char *toast;
    };
    // One fresh item is named by its own kind, while several are summed up in a single toast with
    // their count. An item already read raises nothing, marked here by a null toast.
    const Case cases[] = {
        {"one support reply", {alertItem("s1")}, "Support replied | Open Tovra to view."},
        {"one expiring plan",
         {alertItem("e1", "SUBSCRIPTION_EXPIRING")},
         "Subscription expires soon | Your access expires in less than 24 hours. Renew your subscription to keep "
         "using the VPN."},
        {"three at once", {alertItem("f1", "FAMILY_LEFT"), alertItem("f2"), alertItem("f3")}, "New important notifications | 3 new events"},
        {"one already read elsewhere", {alertItem("r1", "SUPPORT_REPLY", "2026-01-01T12:00:00Z")}, nullptr},
    };
    // The list grows across the cases, newest first: after the first it is s1, old1, old2, after
    // the second e1, s1, old1, old2. Earlier items stay listed, so a repeated alert would change
    // the expected toast.
    QList<Json> all{alertItem("old1"), alertItem("old2")};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform.toasts.shown.clear();
        QList<Json> listed = c.added;
        listed.append(all);
        all = listed;
        setList(all);
        poll();
        if (c.toast) {
            EXPECT_EQ(toastTitles(), QStringList{QString::fromUtf8(c.toast)});
            ASSERT_EQ(platform.toasts.shown.size(), 1);
            EXPECT_EQ(platform.toasts.shown[0].imagePath,
                      QStringLiteral("file:///opt/tovra/data/app_assets/images/tovra_notification_avatar.png"));
        } else {
            EXPECT_TRUE(platform.toasts.shown.isEmpty());
        }
        // Holds for the read item too: its id is recorded although no toast was raised for it.
        EXPECT_EQ(seen().first(), QString::fromStdString(c.added.first()["id"].get<std::string>()));
    }
    platform.toasts.shown.clear();
    poll();
    EXPECT_TRUE(platform.toasts.shown.isEmpty()) << "nothing is alerted twice";
}

TEST_F(AlertsTest, ToastsSwitchedOffStillRecordTheIdsSoOldItemsNeverAlertLater)
{
    (void)runSync(LocalSettingsState::instance().setNotificationsEnabled(false));
    start();
    EXPECT_FALSE(controller->isNativeReady());
    setList({alertItem("quiet")});
    poll();
    EXPECT_TRUE(platform.toasts.shown.isEmpty());
    EXPECT_EQ(seen(), QStringList{"quiet"});

    // Only "later" is fresh, because "quiet" was recorded while toasts were off. Had it not been,
    // the toast would report 2 new events.
    setList({alertItem("later"), alertItem("quiet")});
    // Switching toasts on asks for a poll at once.
    (void)runSync(LocalSettingsState::instance().setNotificationsEnabled(true));
    ASSERT_TRUE(pumpUntil([&] { return !platform.toasts.shown.isEmpty(); }));
    EXPECT_EQ(toastTitles(), QStringList{"Support replied | Open Tovra to view."});
    EXPECT_TRUE(controller->isNativeReady()) << "initialised by the first poll with something to show";
}

TEST_F(AlertsTest, ItemsSeenInTheNotificationsScreenAreNeverAlerted)
{
    start();
    // Tells the inbox that its screen is open, so the next poll's items are marked read as they
    // are listed and are not fresh to the controller.
    controller->inbox().enter();
    backend.onJson("POST", "/api/notifications/read/v1", 200, "{}");
    setList({alertItem("v1")});
    poll();
    EXPECT_TRUE(platform.toasts.shown.isEmpty());
    EXPECT_EQ(seen(), QStringList{"v1"});
}

TEST_F(AlertsTest, APollAskedForWhileOneRunsIsDroppedAndALiveUpdateAsksForOne)
{
    start();
    // Keeps the next list request unanswered, so the poll begun by the clock stays in progress
    // while the settings below change.
    auto held = backend.holdNext("GET", "/api/notifications");
    advance(30000);
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_TRUE(controller->isPolling());
    (void)runSync(LocalSettingsState::instance().setThemeMode(LocalAppThemeMode::light));
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::spanish));
    // Less than the inbox client's 20 s time-out: the held poll is still running.
    advance(10000);
    settle();
    EXPECT_EQ(requestsTo("GET", "/api/notifications"), 2) << "the start poll and the held one";
    held.release();
    ASSERT_TRUE(pumpUntil([&] { return !controller->isPolling(); }));

    // The live updates notify after every feed answer: the controller polls.
    HeldReply feed = backend.holdNext("GET", "/api/notifications/changes");
    // Started only after the hold is in place, so the first feed request is the one caught.
    live->start();
    ASSERT_TRUE(feed.waitForArrival());
    feed.release(FakeReply::json(200, R"({"revision":"r1"})"));
    // The third request follows the start poll and the held one; the clock has not reached another
    // poll interval by this test's own steps.
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("GET", "/api/notifications") == 3; }));
    live->stop();
}

TEST_F(AlertsTest, TheSeenListKeepsTwoHundredIdsAndAFailedToastIsOfferedAgain)
{
    QStringList old;
    for (int i = 0; i < 200; ++i) {
        old << QStringLiteral("o%1").arg(i);
    }
    // A set already in storage serves as the baseline, so here even the start poll finds fresh
    // items and tries to show them.
    platform.settings.setStringList(NotificationAlertController::seenSetKey("u1"), old);
    platform.toasts.failShow = true;
    setList({alertItem("new1"), alertItem("new2")});
    start();
    EXPECT_EQ(seen(), old) << "a failed toast leaves the seen set";
    platform.toasts.failShow = false;
    poll();
    EXPECT_EQ(toastTitles(), QStringList{"New important notifications | 2 new events"});
    // Two new ids and 200 old ones make 202, so the set is cut from the end: o198 and o199 drop
    // out and o0 to o197 stay.
    EXPECT_EQ(seen().size(), 200);
    EXPECT_EQ(seen().mid(0, 2), (QStringList{"new1", "new2"}));
    EXPECT_EQ(seen().mid(2), old.mid(0, 198));
}

TEST_F(AlertsTest, ATapOrAStartByAToastOpensTheScreenUntilDisposed)
{
    // Must be set before start(), which is where a launch by toast is looked up and the screen
    // opened.
    platform.toasts.setLaunchedByToast(QString());
    start();
    EXPECT_EQ(opened, 1) << "started by activating a toast";
    platform.toasts.simulateTap(QString());
    EXPECT_EQ(opened, 2);
    controller->dispose();
    platform.toasts.simulateTap(QString());
    EXPECT_EQ(opened, 2);
    // Twice the poll interval, yet the count stays at the one request made by start().
    advance(60000);
    EXPECT_EQ(requestsTo("GET", "/api/notifications"), 1) << "no polls after dispose";
}

// The seen set lives in the settings file: a restart (a new controller over the
// same file, read again from disk) alerts only what came after it.
TEST_F(AlertsTest, TheSeenSetSurvivesARestartThroughTheSettingsFile)
{
    TempDir dir;
    JsonFileSettingsStore store(dir.filePath("preferences.json"));
    setList({alertItem("before")});
    NotificationAlertControllerOptions options;
    options.inbox.http = backendClientOptions(BackendClientProfile::inbox, backend.origin());
    options.liveUpdates = live.get();
    options.settings = &store;
    options.imageUri = QString();
    // The options are copied, not moved, because the second controller is built from the same
    // object with only the store changed.
    auto first = std::make_unique<NotificationAlertController>(options);
    runSync(first->start([] {}));
    first.reset();
    EXPECT_TRUE(platform.toasts.shown.isEmpty());

    // A second store object reads the file afresh, so the ids found here must have reached the
    // disk and not just the first store's memory.
    JsonFileSettingsStore reopened(dir.filePath("preferences.json"));
    EXPECT_EQ(reopened.getStringList(NotificationAlertController::seenSetKey("u1")), QStringList{"before"});
    setList({alertItem("after"), alertItem("before")});
    options.settings = &reopened;
    auto second = std::make_unique<NotificationAlertController>(options);
    runSync(second->start([] {}));
    EXPECT_EQ(toastTitles(), QStringList{"Support replied | Open Tovra to view."});
    // Drops what the store holds in memory, so the last check is again made on the file.
    reopened.reload();
    EXPECT_EQ(reopened.getStringList(NotificationAlertController::seenSetKey("u1")), (QStringList{"after", "before"}));
}

TEST(FreshImportantAlerts, PicksUnreadUnseenItemsOnlyWithABaseline)
{
    ImportantNotification a, b, c;
    a.id = QStringLiteral("a");
    b.id = QStringLiteral("b");
    c.id = QStringLiteral("c");
    c.readAt = QDateTime::currentDateTimeUtc();
    const QList<ImportantNotification> items{a, b, c};
    EXPECT_TRUE(freshImportantAlerts(false, true, items, {}).isEmpty());
    EXPECT_TRUE(freshImportantAlerts(true, false, items, {}).isEmpty());
    // With both flags true, "a" falls out as seen and "c" as read, which leaves "b". Either flag
    // being false empties the result, whatever the items are.
    const auto fresh = freshImportantAlerts(true, true, items, {"a"});
    ASSERT_EQ(fresh.size(), 1);
    EXPECT_EQ(fresh[0].id, QStringLiteral("b"));
}

TEST(NativeNotificationAlertsImage, IsTheAvatarBesideTheExecutable)
{
    // The executable's own name is dropped and the asset path is appended to its directory, then
    // written as a file URI.
    EXPECT_EQ(NativeNotificationAlerts::avatarUri(QStringLiteral("/opt/tovra/Tovra")),
              QStringLiteral("file:///opt/tovra/data/app_assets/images/tovra_notification_avatar.png"));
}

} // namespace
} // namespace tovra
