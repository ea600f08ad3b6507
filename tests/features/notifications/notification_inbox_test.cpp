/*
 * Tests the notification inbox and the parsing of its items. A refresh fetches the list, merges it
 * with the read ids stored for the signed-in user and returns the items; while a screen is open it
 * also marks them read, stores their ids and posts the unread ones to the backend. The fixture's
 * tests run this against a fake backend, holding replies to see what happens in between. The
 * parsing tests need neither a backend nor a user, and compare times with Qt's own reading of
 * them.
 */
#include "features/notifications/data/notification_inbox.h"

#include "core/api/format_exception.h"
#include "platform/json_file_settings_store.h"
#include "tests/features/notifications/notifications_fixture.h"
#include "tests/support/temp_dir.h"

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// A valid unread item; the parsing tests spoil one field of it at a time. The target id is derived
// from the id, so a mix-up of the two would show.
Json inboxItem(const QString &id, const char *kind = "SUPPORT_REPLY", Json readAt = nullptr)
{
    return Json{{"id", id.toStdString()}, {"kind", kind},       {"targetId", "t-" + id.toStdString()},
                {"senderEmail", nullptr}, {"createdAt", "2026-01-01T10:00:00Z"}, {"readAt", readAt}};
}

Json listOf(const QStringList &ids)
{
    Json items = Json::array();
    for (const QString &id : ids) {
        items.push_back(inboxItem(id));
    }
    return Json{{"items", items}};
}

// Keeps the order of the list, so comparisons also check the order in which the inbox returns its
// items.
QStringList idsOf(const QList<ImportantNotification> &items)
{
    QStringList out;
    for (const auto &i : items) {
        out << i.id;
    }
    return out;
}

class InboxTest : public NotificationsTestBase {
protected:
    // Without a store the inbox keeps its read ids in platform.settings; a test that works on a
    // file passes its own store, which must outlive the inbox.
    std::unique_ptr<NotificationInbox> makeInbox(SettingsStore *store = nullptr)
    {
        NotificationInboxOptions options;
        options.http = backendClientOptions(BackendClientProfile::inbox, backend.origin());
        options.settings = store;
        return std::make_unique<NotificationInbox>(std::move(options));
    }
    QList<ImportantNotification> refresh(NotificationInbox &inbox) { return runSync(inbox.refresh()); }
    // Gives the ids in the order they were sent and as they stood in the path, still
    // percent-encoded: "b/1" appears as b%2F1.
    QStringList readPosts() const
    {
        QStringList out;
        for (const FakeRequest &r : backend.requests()) {
            if (r.method == "POST" && r.path.startsWith(QLatin1String("/api/notifications/read/"))) {
                out << r.path.mid(QStringLiteral("/api/notifications/read/").size());
            }
        }
        return out;
    }
};

TEST_F(InboxTest, WhileNoScreenIsOpenNothingCountsAsReadAndNothingIsSent)
{
    signIn();
    Json list = listOf({"a", "b"});
    list["items"].push_back(inboxItem("c", "FAMILY_LEFT", "2026-01-01T11:00:00Z"));
    list["items"].push_back(inboxItem("d", "SUPPORT_REPLY", 12345));
    backend.onJson("GET", "/api/notifications", 200, list);
    auto inbox = makeInbox();
    EXPECT_EQ(idsOf(refresh(*inbox)), (QStringList{"a", "b", "c", "d"}));
    settle();
    // Unread are a, b and d; c has a valid read time.
    EXPECT_EQ(inbox->unreadCount(), 3) << "a number as readAt is unread";
    EXPECT_TRUE(inbox->locallyReadIds().isEmpty());
    // The set must not be written at all here, not even as an empty list.
    EXPECT_FALSE(platform.settings.contains(NotificationInbox::readSetKey("u1")));
    EXPECT_TRUE(readPosts().isEmpty());
}

TEST_F(InboxTest, AnOpenScreenMarksEveryListedItemReadAndTellsTheBackendOneByOne)
{
    signIn();
    // The slash is deliberate: sent raw, it would split the id into two path segments.
    Json list = listOf({"a", "b/1"});
    list["items"].push_back(inboxItem("c", "FAMILY_LEFT", "2026-01-01T11:00:00Z"));
    backend.onJson("GET", "/api/notifications", 200, list);
    backend.onRequest("POST", "/api/notifications/read/a", [](const FakeRequest &) { return FakeReply::json(200, "{}"); });
    // Holding the first post is what makes the order visible: if the inbox posted in parallel, the
    // second id would show up while this one waits.
    auto held = backend.holdNext("POST", "/api/notifications/read/a");
    auto inbox = makeInbox();
    inbox->enter();
    // Returns with the read times filled in while the post for "a" is still unanswered, so marking
    // items read does not wait for the backend.
    const auto shown = refresh(*inbox);
    for (const auto &i : shown) {
        EXPECT_TRUE(i.readAt.has_value()) << i.id.toStdString();
    }
    EXPECT_EQ(inbox->unreadCount(), 0);
    // The local set takes every listed id, including c, which the backend already had as read.
    // Only the posts leave c out.
    EXPECT_EQ(inbox->locallyReadIds(), (QStringList{"a", "b/1", "c"}));
    EXPECT_EQ(platform.settings.getStringList(NotificationInbox::readSetKey("u1")), (QStringList{"a", "b/1", "c"}));
    ASSERT_TRUE(held.waitForArrival());
    settle();
    EXPECT_EQ(readPosts(), QStringList{"a"}) << "one after another";
    EXPECT_TRUE(held.request().hasHeader("Idempotency-Key"));
    held.release(FakeReply::json(200, "{}"));
    // The second post goes out only after the first one was answered.
    ASSERT_TRUE(pumpUntil([&] { return readPosts().size() == 2; }));
    EXPECT_EQ(readPosts(), (QStringList{"a", "b%2F1"})) << "c was read elsewhere";
}

TEST_F(InboxTest, TheReadSetKeepsTwoHundredIdsNewestListingFirst)
{
    signIn();
    QStringList old;
    for (int i = 0; i < 200; ++i) {
        old << QStringLiteral("old%1").arg(i);
    }
    platform.settings.setStringList(NotificationInbox::readSetKey("u1"), old);
    backend.onJson("GET", "/api/notifications", 200, listOf({"n1", "n2", "n3", "n4", "n5"}));
    // The backend refuses the first read report, and the ids must be stored locally all the same.
    backend.onJson("POST", "/api/notifications/read/n1", 500, "{}");
    auto inbox = makeInbox();
    inbox->enter();
    refresh(*inbox);
    const QStringList stored = platform.settings.getStringList(NotificationInbox::readSetKey("u1")).value();
    ASSERT_EQ(stored.size(), 200);
    EXPECT_EQ(stored.mid(0, 5), (QStringList{"n1", "n2", "n3", "n4", "n5"}));
    // Five new ids and 200 old ones make 205, so the last five, old195 to old199, are cut and old0
    // to old194 follow the new ones.
    EXPECT_EQ(stored.mid(5), old.mid(0, 195));
}

TEST_F(InboxTest, TheReadSetSurvivesASettingsReloadAndEachUserHasHisOwn)
{
    TempDir dir;
    JsonFileSettingsStore store(dir.filePath("preferences.json"));
    // The platform now points at a store local to this test, so the pointer has to be put back
    // before the test ends and the store is destroyed.
    platform.setSettingsStore(&store);
    signIn(QStringLiteral("u1"));
    backend.onJson("GET", "/api/notifications", 200, listOf({"a", "b"}));
    backend.onJson("POST", "/api/notifications/read/a", 200, "{}");
    backend.onJson("POST", "/api/notifications/read/b", 200, "{}");
    {
        auto inbox = makeInbox(&store);
        inbox->enter();
        refresh(*inbox);
        settle();
    }
    // Reads the file again, so the check is on what was saved and not on what the store still had
    // in memory.
    store.reload();
    EXPECT_EQ(store.getStringList(NotificationInbox::readSetKey("u1")), (QStringList{"a", "b"}));

    // A new inbox for the same user (a restart) reads the stored set: nothing is unread.
    auto inbox = makeInbox(&store);
    // The backend still lists both items with a null readAt and this inbox has no open screen, so
    // a count of 0 can come only from the stored set.
    refresh(*inbox);
    EXPECT_EQ(inbox->unreadCount(), 0);

    // Another user sees only his items, with his own (empty) read set.
    signIn(QStringLiteral("u2"), QStringLiteral("A2"));
    backend.onJson("GET", "/api/notifications", 200, listOf({"x"}));
    // The same inbox object serves the new user, so nothing loaded for u1 may remain in its list
    // or its read set.
    EXPECT_EQ(idsOf(refresh(*inbox)), QStringList{"x"});
    EXPECT_EQ(inbox->unreadCount(), 1);
    EXPECT_EQ(inbox->loadedUserId(), QStringLiteral("u2"));

    signOut();
    int notified = 0;
    QObject context;
    // Added only after the sign-out, so the one notification counted below comes from the refresh
    // that empties the list.
    inbox->addListener(&context, [&] { ++notified; });
    EXPECT_TRUE(refresh(*inbox).isEmpty());
    EXPECT_EQ(inbox->unreadCount(), 0);
    EXPECT_EQ(notified, 1);
    platform.setSettingsStore(nullptr);
}

TEST_F(InboxTest, RefreshesAskedTogetherShareOneCallAndItsFailure)
{
    signIn();
    auto held = backend.holdNext("GET", "/api/notifications");
    auto inbox = makeInbox();
    auto first = inbox->refresh();
    // Asked for before the first has an answer, so it joins that call: one request is made and
    // both tasks get the same failure.
    auto second = inbox->refresh();
    ASSERT_TRUE(held.waitForArrival());
    // Items is a string where a list is expected, so the reply is valid JSON with status 200 and
    // fails only in parsing.
    held.release(FakeReply::json(200, R"({"items":"nope"})"));
    EXPECT_THROW(runSync(std::move(first)), FormatException);
    EXPECT_THROW(runSync(std::move(second)), FormatException);
    EXPECT_EQ(requestsTo("GET", "/api/notifications"), 1);

    backend.onJson("GET", "/api/notifications", 200, listOf({"a"}));
    EXPECT_EQ(idsOf(refresh(*inbox)), QStringList{"a"}) << "a later refresh calls again";
    inbox->dispose();
    // After dispose a refresh gives an empty list and does not throw, so a late caller needs no
    // special handling.
    EXPECT_TRUE(refresh(*inbox).isEmpty());
}

TEST(ImportantNotificationJson, ParsesWhatTheBackendSendsAndRefusesTheRest)
{
    const Json good = inboxItem("a", "SUBSCRIPTION_EXPIRING");
    const ImportantNotification parsed = ImportantNotification::fromJson(good);
    EXPECT_EQ(parsed.id, QStringLiteral("a"));
    // A null sender is accepted and read as an empty string.
    EXPECT_EQ(parsed.senderEmail, QString());
    EXPECT_EQ(parsed.createdAt, QDateTime(QDate(2026, 1, 1), QTime(10, 0), Qt::UTC));
    EXPECT_FALSE(parsed.readAt.has_value());

    struct Case {
        const char *name;
        std::function<void(Json &)> change;
        bool ok;
    };
    // The two optional times are treated in opposite ways. For readAt a bad string is refused but
    // a value of another type counts as unread; for expiresAt a bad string counts as none but a
    // number is refused.
    const Case cases[] = {
        {"numeric id", [](Json &j) { j["id"] = 42; }, false},
        {"no kind", [](Json &j) { j.erase("kind"); }, false},
        {"null targetId", [](Json &j) { j["targetId"] = nullptr; }, false},
        {"sender as number", [](Json &j) { j["senderEmail"] = 5; }, false},
        {"creation not a date", [](Json &j) { j["createdAt"] = "yesterday"; }, false},
        {"readAt not a date", [](Json &j) { j["readAt"] = "soon"; }, false},
        {"readAt as object is unread", [](Json &j) { j["readAt"] = Json::object(); }, true},
        {"expiresAt unparsable is none", [](Json &j) { j["expiresAt"] = "later"; }, true},
        {"expiresAt as number", [](Json &j) { j["expiresAt"] = 1; }, false},
        {"markup in the kind is just text", [](Json &j) { j["kind"] = "<b>X</b>"; }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so only one field differs from an item known to parse.
        Json j = good;
        c.change(j);
        if (c.ok) {
            EXPECT_NO_THROW(ImportantNotification::fromJson(j));
        } else {
            EXPECT_THROW(ImportantNotification::fromJson(j), FormatException);
        }
    }
}

// The times are read as Qt reads them: the same instant, the same time spec, the same
// refusals, whichever way they are spelt.
TEST(ImportantNotificationJson, ReadsEveryTimeAsQtWould)
{
    // Valid and invalid spellings are mixed without marking which is which, for example 29
    // February in 2024 and in 2023. The expected result is worked out from Qt in the loop.
    const char *const spellings[] = {
        "2026-03-01T11:05:09.250Z", "2026-03-01T12:00:00Z",      "1999-12-31T23:59:59.999Z",
        "2024-02-29T00:00:00Z",     "2023-02-29T00:00:00Z",      "2026-13-01T00:00:00Z",
        "2026-03-01T24:00:00Z",     "2026-03-01T23:60:00Z",      "2026-03-01T11:05:09.2Z",
        "2026-03-01T11:05:09.2509Z", "2026-03-01T11:05:09+03:00", "2026-03-01T11:05:09",
        "2026-03-01 11:05:09Z",     "2026-03-01T11:05:09z",      "0000-01-01T00:00:00Z",
        "2026-03-01T11:05:0xZ",     "+026-03-01T11:05:09Z",      "2026-03-01T11:05:09.25xZ",
        "2026-03-01",               "",
    };
    for (const char *spelling : spellings) {
        SCOPED_TRACE(spelling);
        Json j = inboxItem("a", "SUPPORT_REPLY");
        j["readAt"] = spelling;
        const QDateTime qt = QDateTime::fromString(QString::fromLatin1(spelling), Qt::ISODateWithMs);
        // Whatever Qt cannot read must be refused with an exception; it may not quietly become an
        // unread item.
        if (!qt.isValid()) {
            EXPECT_THROW(ImportantNotification::fromJson(j), FormatException);
            continue;
        }
        const ImportantNotification parsed = ImportantNotification::fromJson(j);
        ASSERT_TRUE(parsed.readAt.has_value());
        // Equality of QDateTime compares the instant only: 11:05:09+03:00 equals 08:05:09Z. The
        // time spec and the printed text are therefore checked separately below.
        EXPECT_EQ(*parsed.readAt, qt);
        EXPECT_EQ(parsed.readAt->timeSpec(), qt.timeSpec());
        EXPECT_EQ(parsed.readAt->toString(Qt::ISODateWithMs), qt.toString(Qt::ISODateWithMs));
    }
}

TEST_F(InboxTest, TitlesAndMessagesFollowTheKindAndLanguage)
{
    ImportantNotification n;
    // The last pair is a kind the code does not know, which must get the general title and not an
    // empty one.
    const std::pair<const char *, const char *> english[] = {
        {"SUBSCRIPTION_EXPIRING", "Subscription expires soon"}, {"SUPPORT_REPLY", "Support replied"},
        {"FAMILY_INVITATION", "Family invitation"},             {"FAMILY_REMOVED", "You were removed from the family"},
        {"FAMILY_CLOSED", "Family closed"},                     {"SOMETHING_NEW", "Notification"},
    };
    for (const auto &[kind, title] : english) {
        n.kind = QString::fromLatin1(kind);
        EXPECT_EQ(n.title(), QString::fromUtf8(title)) << kind;
        // Only the expiring subscription has a message of its own; for the other kinds in the
        // table it is empty.
        EXPECT_EQ(n.message().has_value(), n.kind == QLatin1String("SUBSCRIPTION_EXPIRING"));
    }
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::russian));
    n.kind = QStringLiteral("FAMILY_LEFT");
    // The item was made before the language changed, so the title has to be looked up when asked
    // for and not stored in the item.
    EXPECT_EQ(n.title(), QStringLiteral("Участник покинул семью"));
}

} // namespace
} // namespace tovra
