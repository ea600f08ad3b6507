/*
 * Drives the notifications screen and the bell button with real widgets, while a scripted backend
 * answers their requests and counts them. Most tests set the reply for the list, open the screen,
 * wait until its load has ended, and then compare the rows, the error text or the number of
 * requests. The inbox is created for each test after sign-in and passed to the screen by
 * reference, so it must outlive the window that holds the screen. Replies and continuations need
 * event-loop turns, which is why nearly each action is followed by a wait on a condition or by a
 * few turns.
 */
#include "features/notifications/data/notification_inbox.h"
#include "features/notifications/presentation/notification_bell_button.h"
#include "features/notifications/presentation/notifications_screen.h"
#include "features/support/presentation/support_screen.h"
#include "features/support/presentation/support_ticket_screen.h"

#include "tests/features/notifications/screens_fixture.h"
#include "tests/support/pull_gesture.h"

#include <QScrollArea>
#include <QScrollBar>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// Builds one list entry as the backend would send it. The target is derived from the id, so "x"
// gets "target-x", which is the ticket path the navigation test waits for. A null readAt means
// unread; the creation time is the same in each entry, so one expected local time serves.
Json item(const char *id, const char *kind, Json readAt = nullptr, Json sender = nullptr)
{
    return Json{{"id", id}, {"kind", kind}, {"targetId", std::string("target-") + id}, {"senderEmail", sender},
                {"createdAt", "2026-03-01T11:05:09.250Z"}, {"readAt", readAt}};
}

class NotificationsScreenTest : public ScreensTestBase {
protected:
    // The base comes first because it sets the clock, the backend origin and the window; the inbox
    // client is then made for a session that already exists.
    void SetUp() override
    {
        ScreensTestBase::SetUp();
        signIn();
        NotificationInboxOptions options;
        options.http = backendClientOptions(BackendClientProfile::inbox, backend.origin());
        inbox = std::make_unique<NotificationInbox>(std::move(options));
        // These are the ids for which marking as read gets a 200. The long list further down uses
        // other ids and gives its entries a read time.
        for (const char *id : {"a", "b", "c", "f", "s", "x"}) {
            backend.onJson("POST", QStringLiteral("/api/notifications/read/") + QLatin1String(id), 200, "{}");
        }
    }
    void TearDown() override
    {
        // The screen refers to the inbox, so the window goes first, then a few turns let pending
        // work end, and the inbox follows. The base resets the window once more, which does
        // nothing on an empty pointer.
        window.reset();
        pumpFor(3);
        inbox.reset();
        ScreensTestBase::TearDown();
    }
    // Changes the reply for later loads; a screen that is already open shows these items after its
    // next load.
    void setList(std::initializer_list<Json> items)
    {
        backend.onJson("GET", "/api/notifications", 200, Json{{"items", Json(items)}});
    }
    NotificationsScreen *openScreen(NotificationRoutes routes = {})
    {
        auto *screen = open(new NotificationsScreen(*inbox, std::move(routes)));
        // Waits for both flags, so the caller gets a screen whose first load has ended, with
        // success or failure. EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_TRUE(pumpUntil([&] { return !screen->isLoading() && !screen->loadRunning(); }));
        return screen;
    }
    // Leaves out rows that are hidden within the screen. A reload builds new rows, so pointers
    // from here must be fetched again after one.
    static QList<QWidget *> rows(QWidget *screen)
    {
        QList<QWidget *> out;
        for (QWidget *row : screen->findChildren<QWidget *>(QStringLiteral("notificationRow"))) {
            if (row->isVisibleTo(screen)) {
                out << row;
            }
        }
        return out;
    }
    // Rows are made as they scroll into view: the ids of every row of the list,
    // scrolled through from top to bottom, and back to where it was.
    QStringList rowIdsScrolledThrough(QWidget *screen)
    {
        auto *list = child<QScrollArea>(screen, "notificationsList");
        const int at = list->verticalScrollBar()->value();
        QStringList ids;
        // Steps of half a viewport overlap, so a row cut off at one stop is whole at another. The
        // scroll bar clamps the value: with a viewport of 600 and a maximum of 1000, y runs 0,
        // 300, 600, 900, 1200, and the last stop reads the bottom at 1000 before the loop ends.
        for (int y = 0;; y += list->viewport()->height() / 2) {
            list->verticalScrollBar()->setValue(y);
            pumpFor(2);
            for (QWidget *row : rows(screen)) {
                const QString id = row->property("notificationId").toString();
                // Overlapping stops meet the same row more than once, so each id is kept once, in
                // the order first seen.
                if (!ids.contains(id)) {
                    ids << id;
                }
            }
            if (y >= list->verticalScrollBar()->maximum()) {
                break;
            }
        }
        list->verticalScrollBar()->setValue(at);
        pumpFor(2);
        return ids;
    }
    std::unique_ptr<NotificationInbox> inbox;
};

TEST_F(NotificationsScreenTest, OpeningAcknowledgesEveryListedItemBeforeItIsShown)
{
    setList({item("a", "SUBSCRIPTION_EXPIRING"), item("b", "SUPPORT_REPLY", nullptr, "agent@example.com"),
             item("c", "FAMILY_LEFT", "2026-03-01T12:00:00Z")});
    // The inbox is loaded before the screen exists, so the count of 2 (a and b, as c has a read
    // time) is known to drop through opening the screen.
    runSync(inbox->refresh());
    EXPECT_EQ(inbox->unreadCount(), 2);
    auto *screen = openScreen();
    EXPECT_EQ(inbox->unreadCount(), 0) << "the bell's badge goes";
    const auto shown = rows(screen);
    ASSERT_EQ(shown.size(), 3);
    for (QWidget *row : shown) {
        EXPECT_FALSE(row->property("unread").toBool());
        EXPECT_EQ(row->findChild<QWidget *>(QStringLiteral("notificationUnreadDot")), nullptr);
    }
    EXPECT_EQ(visibleTexts(screen, "notificationTitle"),
              (QStringList{"Subscription expires soon", "Support replied", "A member left the family"}));
    // The entry's time is UTC and the row shows local time, so the expected text is converted here
    // and the test holds in whatever time zone it runs. The format drops the 250 milliseconds.
    const QString localTime = QDateTime(QDate(2026, 3, 1), QTime(11, 5, 9, 250), Qt::UTC)
                                  .toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(visibleTexts(screen, "notificationSubtitle")[1], QStringLiteral("agent@example.com · ") + localTime);
    EXPECT_TRUE(visibleTexts(screen, "notificationSubtitle")[0].startsWith(QStringLiteral("Your access expires")));
    // The count falls before the requests need to have reached the backend, so their arrival is
    // awaited separately.
    ASSERT_TRUE(pumpUntil([&] {
        return backend.requestsTo("POST", "/api/notifications/read/a").size() == 1
            && backend.requestsTo("POST", "/api/notifications/read/b").size() == 1;
    }));
    EXPECT_EQ(backend.requestsTo("POST", "/api/notifications/read/c").size(), 0);
    // This pops the pushed routes after each theme, so the screen and rows used above must not be
    // touched afterwards.
    renderBothThemes(QStringLiteral("notifications"), [&] { openScreen(); });
}

TEST_F(NotificationsScreenTest, TwoLiveUpdatesDuringALoadGiveExactlyOneMoreLoad)
{
    setList({item("a", "SUPPORT_REPLY")});
    auto *screen = openScreen();
    const int before = requestsTo("GET", "/api/notifications");
    // Holding the reply keeps the first load running while the next two notices come in. If one
    // load was counted before, the total must end at 3: the held load and a single follow-up for
    // both notices, not 4.
    HeldReply held = backend.holdNext("GET", "/api/notifications");
    live->announce();
    ASSERT_TRUE(held.waitForArrival());
    live->announce();
    live->announce();
    held.release();
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("GET", "/api/notifications") == before + 2 && !screen->loadRunning(); }));
    // More turns after the expected count is reached, so that a surplus load would still have time
    // to show up in the check below.
    settle();
    EXPECT_EQ(requestsTo("GET", "/api/notifications"), before + 2);
}

TEST_F(NotificationsScreenTest, TheListCanBePulledOrRefreshedByKeyEvenWhenEmptyOrFailed)
{
    struct Case {
        const char *name;
        int status;
        bool byKey;
    };
    const Case cases[] = {{"empty_list_pulled", 200, false}, {"failed_list_pulled", 500, false},
                          {"empty_list_by_key", 200, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend.onJson("GET", "/api/notifications", c.status, c.status == 200 ? R"({"items":[]})" : "{}");
        auto *screen = openScreen();
        const int before = requestsTo("GET", "/api/notifications");
        // The reply is changed after the first load and after the count is taken, so the one row
        // seen later can come from the user's own refresh alone.
        setList({item("a", "SUPPORT_REPLY")});
        if (c.byKey) {
            // The key press is sent once the window is active, since Qt's keyboard handling
            // depends on which window that is.
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
            QTest::keyClick(window.get(), Qt::Key_F5);
        } else {
            testing::pullDownToRefresh(child<QScrollArea>(screen, "notificationsList"));
        }
        ASSERT_TRUE(pumpUntil([&] { return requestsTo("GET", "/api/notifications") == before + 1 && !screen->loadRunning(); }));
        EXPECT_EQ(rows(screen).size(), 1);
        EXPECT_FALSE(screen->errorText().has_value());
        // Back to the base route, so the next case opens its screen on the same stack.
        navigator->pop();
        pumpFor(3);
    }
}

TEST_F(NotificationsScreenTest, AFailedLoadShowsOnlyTheErrorRowAboveThePreviousItems)
{
    // First failure, with no earlier items: the error stands alone. The second failure below comes
    // after a good load and must leave that load's row in place.
    backend.onJson("GET", "/api/notifications", 500, "{}");
    auto *screen = openScreen();
    EXPECT_EQ(visibleTexts(screen, "notificationsError"), QStringList{"Could not load notifications."});
    EXPECT_TRUE(visibleTexts(screen, "notificationsEmpty").isEmpty()) << "no empty text under an error";
    render(QStringLiteral("notifications_error"));

    setList({item("a", "FAMILY_INVITATION")});
    click(child(screen, "notificationsRetry"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->loadRunning() && !screen->errorText(); }));
    EXPECT_EQ(rows(screen).size(), 1);

    backend.onJson("GET", "/api/notifications", 500, "{}");
    click(child(screen, "notificationsRefresh"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->loadRunning() && screen->errorText(); }));
    EXPECT_EQ(rows(screen).size(), 1) << "the items shown before stay";
}

// A reload builds the rows anew inside the same list: the place the user scrolled
// to stays, whatever brought the reload and whether it failed.
TEST_F(NotificationsScreenTest, AReloadKeepsTheListAndThePlaceScrolledTo)
{
    // Thirty entries with ids n0 to n29, odd ones replies and even ones expiry notices. The ids
    // must differ because rows are counted by id, and the read time means there is nothing to
    // acknowledge.
    Json many = Json::array();
    for (int i = 0; i < 30; ++i) {
        Json one = item("a", i % 2 ? "SUPPORT_REPLY" : "SUBSCRIPTION_EXPIRING", "2026-03-01T12:00:00Z");
        one["id"] = "n" + std::to_string(i);
        many.push_back(one);
    }
    struct Case {
        const char *name;
        int status;
        // Takes the screen as an argument because the table is built before any screen is opened.
        std::function<void(NotificationsScreen *)> reload;
    };
    const Case cases[] = {
        {"a live notice", 200, [&](NotificationsScreen *) { live->announce(); }},
        {"the refresh button", 200, [&](NotificationsScreen *screen) { click(child(screen, "notificationsRefresh")); }},
        {"a reload that fails offline", 500, [&](NotificationsScreen *) { live->announce(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, since a failing case replaces the reply with a 500 once its
        // list is loaded.
        backend.onJson("GET", "/api/notifications", 200, Json{{"items", many}});
        auto *screen = openScreen();
        settle();
        auto *list = child<QScrollArea>(screen, "notificationsList");
        ASSERT_NE(list, nullptr);
        // With a smaller maximum the scroll bar would clamp 400, and the comparison after the
        // reload would fail for the wrong reason.
        ASSERT_GT(list->verticalScrollBar()->maximum(), 400) << "the list must be long enough to scroll";
        list->verticalScrollBar()->setValue(400);
        const int before = requestsTo("GET", "/api/notifications");
        if (c.status != 200) {
            backend.onJson("GET", "/api/notifications", c.status, "{}");
        }
        c.reload(screen);
        ASSERT_TRUE(pumpUntil([&] { return requestsTo("GET", "/api/notifications") == before + 1 && !screen->loadRunning(); }));
        settle();
        EXPECT_EQ(child<QScrollArea>(screen, "notificationsList"), list) << "the same list";
        EXPECT_EQ(list->verticalScrollBar()->value(), 400);
        // Also holds for the failed reload, where the 30 rows are those of the load before it.
        EXPECT_EQ(rowIdsScrolledThrough(screen).size(), 30);
        EXPECT_EQ(screen->errorText().has_value(), c.status != 200);
        navigator->pop();
        pumpFor(3);
    }
}

TEST_F(NotificationsScreenTest, EachKindLeadsToItsScreen)
{
    setList({item("f", "FAMILY_LEFT"), item("x", "SOMETHING_ELSE"), item("s", "SUBSCRIPTION_EXPIRING")});
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", Json::array()}});
    backend.onJson("GET", "/api/support/tickets/target-x", 200, "{}");
    // Receives the callback that the route is given, so that the test can act as the family
    // screen's plan button. The routes capture locals by reference, which therefore must live as
    // long as the screen may use them.
    std::function<void()> openPlans;
    NotificationRoutes routes;
    routes.devicesAndFamily = [&](std::function<void()> onOpenPlans) {
        openPlans = std::move(onOpenPlans);
        auto *w = new QWidget;
        w->setObjectName(QStringLiteral("family"));
        return w;
    };
    routes.subscription = [] {
        auto *w = new QWidget;
        w->setObjectName(QStringLiteral("plans"));
        return w;
    };
    auto *screen = openScreen(routes);
    const auto shown = rows(screen);
    ASSERT_EQ(shown.size(), 3);

    click(shown[0]);
    ASSERT_TRUE(pumpUntil([&] { return navigator->top()->objectName() == QLatin1String("family"); }));
    const int loads = requestsTo("GET", "/api/notifications");
    openPlans(); // the family screen's plan button returns to the list
    ASSERT_TRUE(pumpUntil([&] { return navigator->top() == screen && requestsTo("GET", "/api/notifications") == loads + 1; }));

    // Rows are fetched anew because returning to the list reloaded it. A kind without a route of
    // its own opens the support ticket named by its target.
    click(rows(screen)[1]);
    ASSERT_TRUE(pumpUntil([&] { return topAs<SupportTicketScreen>() != nullptr; }));
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("GET", "/api/support/tickets/target-x") == 1; }));
    navigator->pop();
    pumpFor(3);
    // The ticket lies over the support list, so it takes two pops to come back to the
    // notifications.
    ASSERT_NE(topAs<SupportScreen>(), nullptr);
    navigator->pop();
    ASSERT_TRUE(pumpUntil([&] { return navigator->top() == screen; }));

    click(rows(screen)[2]);
    ASSERT_TRUE(pumpUntil([&] { return navigator->top()->objectName() == QLatin1String("plans"); }));
}

TEST_F(NotificationsScreenTest, TheBellBadgeAndTooltipFollowTheCount)
{
    int pressed = 0;
    // A count of zero gives an empty badge and the plain tooltip; the flag of tooltipFor chooses
    // the Russian text.
    NotificationBellButton none(0, [&] { ++pressed; });
    EXPECT_EQ(none.badgeText(), QString());
    EXPECT_EQ(none.toolTip(), QStringLiteral("Notifications"));
    EXPECT_EQ(NotificationBellButton::tooltipFor(0, false), QStringLiteral("Notifications"));
    EXPECT_EQ(NotificationBellButton::tooltipFor(12, false), QStringLiteral("Notifications: 12 unread"));
    EXPECT_EQ(NotificationBellButton::tooltipFor(12, true), QStringLiteral("Уведомления: 12 непрочитанных"));
    NotificationBellButton many(1234, {});
    EXPECT_EQ(many.badgeText(), QStringLiteral("1234")) << "no cap";
    none.click();
    EXPECT_EQ(pressed, 1);
}

} // namespace
} // namespace tovra
