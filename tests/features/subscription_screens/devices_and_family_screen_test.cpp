/*
 * Drives the devices-and-family screen against a scripted backend and a controllable clock, and
 * checks what it draws, which requests it sends and when it loads again. A test registers JSON
 * answers per method and path, opens the screen, presses widgets found by object name, and pumps
 * events until a condition holds. Answers stay registered until replaced, so a test moves the
 * server's state along by registering a new one before the next press. The small builders of the
 * fixture make the family, member and allocation records, with dates taken from the scheduler's
 * clock so that timers can be checked to the millisecond. The later tests use long and unusual
 * addresses to check widths, places to wrap and rendering in both themes.
 */
#include "shared/widgets/fitted_text.h"
#include "shared/widgets/wrappable_text.h"
#include "tests/support/unbroken_texts.h"
#include "tests/features/subscription_screens/plans_screens_fixture.h"

#include "features/subscription/presentation/devices_and_family_screen.h"
#include "tests/support/pull_gesture.h"

#include <QScrollArea>

namespace tovra {
namespace {

// Stands in for the source of live changes that the screen is given at construction. A test calls
// fire() to tell the listeners that something changed, without saying what.
class LiveFeed : public ChangeNotifier {
public:
    void fire() { notifyListeners(); }
};

// Fixture of the tests below. Its defaults describe an account with no family and no invitations.
// The builders write the signed-in account as u1, so a snapshot shows the owner's view unless a
// test changes ownerUserId.
class DevicesAndFamilyScreenTest : public PlansScreensTest {
protected:
    void SetUp() override
    {
        // The base is set up first, because the answers below are registered on its backend. A
        // test that needs something else registers the same method and path again, and the later
        // answer is the one served.
        PlansScreensTest::SetUp();
        backend.onJson("GET", "/api/family/invitations/incoming", 200, Json{{"items", Json::array()}});
        backend.onJson("GET", "/api/family", 404, Json{{"code", "FAMILY_NOT_FOUND"}});
    }

    // An active shared Family Premium of `accounts` sharing `devices`.
    void familyPlan(int accounts, int devices, const char *mode = "SHARED")
    {
        // The mode decides how the limit is worded: SHARED shows the number of devices itself and
        // offers allocations, PER_USER shows a limit per account and hides them. The plan only
        // changes at the backend here; an open screen learns of it when the rights are fetched
        // again.
        backend.onJson("GET", "/api/subscriptions/me", 200,
                       subscriptionReply("FAMILY", "ACTIVE", true, 20,
                                         {{"accountsLimit", accounts}, {"devicesLimit", devices}, {"familyDeviceMode", mode}}));
    }

    // Keeps the milliseconds. The timer tests compare due times exactly, and an end cut to whole
    // seconds could come out up to 999 ms early.
    static QString iso(const QDateTime &when) { return when.toUTC().toString(Qt::ISODateWithMs); }
    // The scheduler's time, not the system's, so that an expiry written into a reply and the
    // moment reached by advance() lie on the same clock.
    QDateTime now() const { return scheduler.localNow(); }

    // Builds one member record as the API sends it. Tests pass an empty userId for an invited
    // person who has not joined yet, and the expiry is given for invitations only.
    Json member(const char *id, const char *userId, const char *email, const char *role, const char *status,
                std::optional<QDateTime> expires = std::nullopt)
    {
        Json record = {{"id", id},     {"familyId", "f1"},    {"userId", userId}, {"email", email},
                       {"role", role}, {"status", status},    {"createdAt", "2026-01-01T00:00:00Z"},
                       {"updatedAt", "2026-01-01T00:00:00Z"}};
        // Without an expiry the key is left out altogether rather than sent as null.
        if (expires) {
            record["inviteExpiresAt"] = iso(*expires).toStdString();
        }
        return record;
    }
    // Builds the reply that both loading and changing a family return: the family, its members and
    // their allocations. The owner is written as u1, so a test that looks at the family as an
    // ordinary member must overwrite ownerUserId.
    Json snapshot(Json members, Json allocations = Json::array(), std::optional<QDateTime> lockedUntil = std::nullopt)
    {
        Json family = {{"id", "f1"}, {"ownerUserId", "u1"}, {"status", "ACTIVE"},
                       {"createdAt", "2026-01-01T00:00:00Z"}, {"updatedAt", "2026-01-01T00:00:00Z"}};
        if (lockedUntil) {
            // Present only while adding members is locked. The screen disables Invite until this
            // moment and takes it as one of the ends its timer can aim at.
            family["compositionLockedUntil"] = iso(*lockedUntil).toStdString();
        }
        return {{"family", family}, {"members", members}, {"allocations", allocations}};
    }
    // The limit belongs to a member's id (m1), not to a user's id (u2).
    static Json allocation(const char *memberId, int limit)
    {
        return {{"memberId", memberId}, {"connectionLimit", limit}, {"createdAt", "2026-01-01T00:00:00Z"},
                {"updatedAt", "2026-01-01T00:00:00Z"}};
    }
    // The owner, an active member with an allocation of one, and an invitation that expires in an hour.
    Json ownerFamily(int memberAllocation = 1)
    {
        // An allocation of 0 is expressed by an empty list, the form the family has once an
        // allocation was deleted. The expiry is computed at each call, so a reply built after
        // advance() again has a full hour left.
        return snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE"),
                                     member("m1", "u2", "bob@example.com", "MEMBER", "ACTIVE"),
                                     member("m2", "", "cid@example.com", "MEMBER", "INVITED", now().addSecs(3600))}),
                        memberAllocation > 0 ? Json::array({allocation("m1", memberAllocation)}) : Json::array());
    }

    DevicesAndFamilyScreen *openScreen()
    {
        // The callback counts the requests to see the plans instead of leaving the screen. The
        // member always points to the screen opened last, so a test that opens a second one pops
        // the first before.
        screen = open(new DevicesAndFamilyScreen([this] { ++plansOpened; }, &live));
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used
        // in a function that returns a pointer. The pumps after it let the loaded state be laid
        // out before a test looks for widgets.
        EXPECT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        pumpFor(3);
        return screen;
    }
    QWidget *card(const QString &name) { return find<QWidget>(screen, name); }
    QString text(const QString &name) { return labelText(screen, name); }
    QAbstractButton *control(QWidget *root, const char *name) { return find<QAbstractButton>(root, QString::fromLatin1(name)); }
    // Counts loads of the family alone; the incoming invitations have a path of their own. Tests
    // take the number before an action and compare the difference, since opening the screen has
    // already loaded once.
    int familyLoads() const { return backend.callCount("GET", "/api/family"); }
    // Confirms the question the screen asks, or cancels it.
    void answer(bool confirm)
    {
        QWidget *question = waitForDialog("family-confirm");
        // This ASSERT leaves only the helper, not the test that called it. It is marked as a
        // failure, and the test runs on to its next check.
        ASSERT_NE(question, nullptr);
        press(question, confirm ? QStringLiteral("family-confirm-ok") : QStringLiteral("family-confirm-cancel"));
    }

    LiveFeed live;
    DevicesAndFamilyScreen *screen = nullptr;
    int plansOpened = 0;
};

// Goes from no family through a refused creation to a successful one, on the same open screen.
TEST_F(DevicesAndFamilyScreenTest, WithoutAFamilyOffersCreateAndThePlans)
{
    openScreen();
    EXPECT_FALSE(screen->errorText());
    EXPECT_EQ(card(QStringLiteral("family-error-card")), nullptr) << "404 FAMILY_NOT_FOUND is no error";
    // No subscription has been registered by this test so far, so there is no limit to show.
    EXPECT_EQ(text(QStringLiteral("family-limit-line")), QStringLiteral("Limit information is unavailable."));
    EXPECT_EQ(text(QStringLiteral("family-none-title")), QStringLiteral("No family yet"));
    press(screen, QStringLiteral("family-open-plans"));
    EXPECT_EQ(plansOpened, 1);

    // The refusal's code is turned into a sentence, which must appear in three places: the
    // screen's state, the error card and the snack bar.
    backend.onJson("POST", "/api/family", 403, Json{{"code", "FAMILY_SUBSCRIPTION_REQUIRED"}});
    press(screen, QStringLiteral("family-create"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy() && screen->errorText(); }));
    pumpFor(3);
    const QString expected = QStringLiteral("An active Family Premium subscription is required.");
    EXPECT_EQ(*screen->errorText(), expected);
    EXPECT_EQ(text(QStringLiteral("family-error-text")), expected);
    EXPECT_EQ(currentSnackBarText(window.get()), expected);

    // The plan becomes available at the backend only now, after the screen has loaded. The limit
    // line can show 16 further down only if the creation also makes the screen fetch the rights
    // again.
    familyPlan(4, 16);
    // GET /api/family still answers 404, so the summary checked below has to come from the reply
    // to this POST and not from another load.
    backend.onJson("POST", "/api/family", 200, snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE")})));
    press(screen, QStringLiteral("family-create"));
    // The message and the end of the busy state are awaited separately, so that neither has to
    // come first. The old error is still in the snack bar until then, which is why the text itself
    // is the condition.
    ASSERT_TRUE(pumpUntil([&] { return currentSnackBarText(window.get()) == QStringLiteral("Family created."); }));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
    EXPECT_FALSE(screen->errorText());
    EXPECT_EQ(text(QStringLiteral("family-summary-title")), QStringLiteral("You own this family"));
    EXPECT_EQ(text(QStringLiteral("family-limit-line")), QStringLiteral("Shared limit: 16 simultaneous VPN connections"))
        << "the rights were refreshed after the change";
}

// Covers the owner's view of all three kinds of card, then changes an allocation down and up, and
// at last cancels a removal.
TEST_F(DevicesAndFamilyScreenTest, OwnerSeesMembersInvitationsAndAllocations)
{
    familyPlan(4, 16);
    backend.onJson("GET", "/api/family", 200, ownerFamily(7));
    openScreen();
    // The owner, the active member and the open invitation each take a place: 1 + 1 + 1 = 3.
    EXPECT_EQ(text(QStringLiteral("family-summary-accounts")), QStringLiteral("Accounts: 3 of 4"));
    EXPECT_TRUE(control(screen, "family-invite")->isEnabled());
    EXPECT_TRUE(control(screen, "family-close")->isEnabled());
    EXPECT_EQ(control(screen, "family-leave"), nullptr);

    QWidget *owner = card(QStringLiteral("family-member-m0"));
    QWidget *bob = card(QStringLiteral("family-member-m1"));
    QWidget *cid = card(QStringLiteral("family-member-m2"));
    ASSERT_TRUE(owner && bob && cid);
    EXPECT_EQ(control(owner, "family-member-remove"), nullptr) << "the owner's card has no remove button";
    EXPECT_NE(control(cid, "family-member-remove"), nullptr) << "invited members can be removed too";
    EXPECT_EQ(labelText(owner, QStringLiteral("family-member-status")), QStringLiteral("Owner · ACTIVE"));
    EXPECT_EQ(labelText(cid, QStringLiteral("family-member-status")), QStringLiteral("Invited · waiting for acceptance"));
    EXPECT_EQ(labelText(cid, QStringLiteral("family-member-expires")),
              QStringLiteral("Expires: ") + formatFamilyDateTime(now().addSecs(3600)));
    EXPECT_EQ(find<QLabel>(cid, QStringLiteral("family-member-allocation")), nullptr) << "no allocation for an invitation";
    EXPECT_EQ(labelText(owner, QStringLiteral("family-member-allocation")), QStringLiteral("No personal allocation"));
    // Without an allocation the owner is at 0 already, so there is nothing to take away.
    EXPECT_FALSE(control(owner, "family-member-allocation-minus")->isEnabled());
    EXPECT_EQ(labelText(bob, QStringLiteral("family-member-allocation")), QStringLiteral("Allocated connections: 7"));
    // The shared limit of 16 would leave room for more than 7, so it is the limit per member that
    // stops Plus here.
    EXPECT_FALSE(control(bob, "family-member-allocation-plus")->isEnabled()) << "7 per member at most";
    EXPECT_TRUE(control(bob, "family-member-allocation-minus")->isEnabled());

    // Minus down to 0 clears the allocation (DELETE, never PUT 0).
    backend.onJson("GET", "/api/family", 200, ownerFamily(1));
    // Loads an allocation of 1 in place of 7, so that a single press of Minus reaches 0.
    press(screen, QStringLiteral("family-refresh"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    pumpFor(3);
    // The reply carries the family without the allocation, while GET would still return it with 1.
    // The text expected below therefore proves that the screen takes over the reply of the change.
    backend.onJson("DELETE", "/api/family/allocations/m1", 200, ownerFamily(0));
    // The card is looked up by name again instead of using the pointer from before the refresh, as
    // a redraw may have replaced the widgets. The later presses do the same.
    press(card(QStringLiteral("family-member-m1")), QStringLiteral("family-member-allocation-minus"));
    ASSERT_TRUE(pumpUntil([&] { return backend.callCount("DELETE", "/api/family/allocations/m1") == 1 && !screen->isBusy(); }));
    EXPECT_TRUE(backend.requestsTo("PUT", "/api/family/allocations/m1").isEmpty());
    pumpFor(3);
    EXPECT_EQ(labelText(card(QStringLiteral("family-member-m1")), QStringLiteral("family-member-allocation")),
              QStringLiteral("No personal allocation"));

    // Plus sets one.
    backend.onJson("PUT", "/api/family/allocations/m1", 200, ownerFamily(1));
    press(card(QStringLiteral("family-member-m1")), QStringLiteral("family-member-allocation-plus"));
    ASSERT_TRUE(pumpUntil([&] { return backend.callCount("PUT", "/api/family/allocations/m1") == 1 && !screen->isBusy(); }));
    // One step up from no allocation: 0 + 1 = 1. The body holds the new total, not the difference.
    EXPECT_EQ(backend.requestsTo("PUT", "/api/family/allocations/m1").first().json(), (Json{{"connectionLimit", 1}}));

    // Removing asks first; Cancel sends nothing.
    press(card(QStringLiteral("family-member-m1")), QStringLiteral("family-member-remove"));
    // The drawn address contains invisible places to wrap, which have to be taken out before
    // comparing with plain text.
    EXPECT_EQ(withoutWrapPoints(labelText(waitForDialog("family-confirm"), QStringLiteral("family-confirm-text"))),
              QStringLiteral("Remove bob@example.com from the family?"));
    answer(false);
    // Gives a request sent by mistake the time to arrive; without it the count of 0 would prove
    // nothing.
    pumpFor(5);
    EXPECT_EQ(backend.callCount("DELETE", "/api/family/members/m1"), 0);
    expectTextsFit(screen);
}

// Both limits are reached here at once: all accounts are taken and all shared connections are
// given away.
TEST_F(DevicesAndFamilyScreenTest, SharedLimitFullyAllocatedAndAFullFamily)
{
    familyPlan(4, 8);
    // The allocations are 5 + 3 = 8, exactly the shared limit. Member m1 is at 5, below the 7
    // allowed per member, so only the sum can disable its Plus button.
    Json family = snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE"),
                                        member("m1", "u2", "bob@example.com", "MEMBER", "ACTIVE"),
                                        member("m3", "u3", "dan@example.com", "MEMBER", "ACTIVE"),
                                        member("m2", "", "cid@example.com", "MEMBER", "INVITED", now().addSecs(60))}),
                           Json::array({allocation("m1", 5), allocation("m3", 3)}));
    backend.onJson("GET", "/api/family", 200, family);
    openScreen();
    EXPECT_EQ(text(QStringLiteral("family-summary-accounts")), QStringLiteral("Accounts: 4 of 4"));
    // The invitation takes the fourth place, although that person has not joined.
    EXPECT_FALSE(control(screen, "family-invite")->isEnabled());
    EXPECT_FALSE(control(card(QStringLiteral("family-member-m1")), "family-member-allocation-plus")->isEnabled())
        << "the allocations already add up to the shared limit";
    // The invitation ends in 60 s and the timer aims 50 ms behind it, so that it is surely over
    // when the screen looks: 60000 + 50 = 60050. The exact comparison relies on the scheduler's
    // clock standing still while events are pumped.
    EXPECT_EQ(screen->unlockTimerDueAt(), scheduler.monotonicNow() + Milliseconds(60050));

    // When the invitation expires, the next draw counts three accounts and enables Invite.
    advance(60050);
    pumpFor(5);
    // The backend still returns the invitation. It drops out of the count because the screen
    // compares its expiry with the current time.
    EXPECT_EQ(text(QStringLiteral("family-summary-accounts")), QStringLiteral("Accounts: 3 of 4"));
    EXPECT_TRUE(control(screen, "family-invite")->isEnabled());
}

// The timer has to pick among several moments: an invitation ending in one hour, a lock ending in
// two, and an invitation that ended a minute ago and must not be chosen.
TEST_F(DevicesAndFamilyScreenTest, UnlockTimerAimsAtTheEarliestEnd)
{
    familyPlan(4, 16);
    const QDateTime lock = now().addSecs(2 * 3600);
    const QDateTime expiry = now().addSecs(3600);
    backend.onJson("GET", "/api/family",
                   200, snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE"),
                                              member("m2", "", "cid@example.com", "MEMBER", "INVITED", expiry),
                                              member("m4", "", "old@example.com", "MEMBER", "INVITED", now().addSecs(-60))}),
                                  Json::array(), lock));
    openScreen();
    EXPECT_EQ(card(QStringLiteral("family-member-m4")), nullptr) << "an expired invitation is not shown";
    EXPECT_EQ(text(QStringLiteral("family-summary-lock")),
              QStringLiteral("Adding members is available after ") + formatFamilyDateTime(lock) + QLatin1Char('.'));
    // Only the owner and one open invitation count, 2 of 4 accounts, so it is the lock and not a
    // lack of places that disables Invite.
    EXPECT_FALSE(control(screen, "family-invite")->isEnabled()) << "locked";
    const Milliseconds start = scheduler.monotonicNow();
    // One hour plus the margin of 50 ms: 3600000 + 50 = 3600050. The expired invitation would have
    // given a time in the past.
    EXPECT_EQ(screen->unlockTimerDueAt(), start + Milliseconds(3600 * 1000 + 50));

    const int loads = familyLoads();
    advance(3600 * 1000 + 50);
    // Reaching the end of the invitation starts exactly one more load. Its reply still holds the
    // lock, so the timer is set again; both are awaited because the new due time is only there
    // once it has been armed.
    ASSERT_TRUE(pumpUntil([&] { return familyLoads() == loads + 1 && screen->unlockTimerDueAt().has_value(); }));
    // Counted from the start and not from now: two hours are 7200000 ms, plus 50. The invitation,
    // by now expired, is no longer a candidate.
    EXPECT_EQ(screen->unlockTimerDueAt(), start + Milliseconds(2 * 3600 * 1000 + 50)) << "then the lock's end";

    // A snapshot without candidates cancels the timer.
    // Let the quiet reload end first: a refresh during it would be dropped.
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoadInFlight(); }));
    backend.onJson("GET", "/api/family", 200, snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE")})));
    // The number is taken before the press, so the wait below ends only when this very refresh has
    // been asked for and has finished.
    const qsizetype before = backend.requestsTo("GET", "/api/family").size();
    press(screen, QStringLiteral("family-refresh"));
    ASSERT_TRUE(pumpUntil([&] { return backend.requestsTo("GET", "/api/family").size() == before + 1 && !screen->isLoading(); }));
    EXPECT_FALSE(screen->unlockTimerDueAt());
}

// Goes through the email dialog three times: left blank and cancelled, sent with the Enter key,
// and answered by the server with something unusable.
TEST_F(DevicesAndFamilyScreenTest, InviteByEmail)
{
    familyPlan(4, 16);
    backend.onJson("GET", "/api/family", 200, snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE")})));
    openScreen();
    press(screen, QStringLiteral("family-invite"));
    QWidget *ask = waitForDialog("family-email");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(labelText(ask, QStringLiteral("family-email-title")), QStringLiteral("Invite member"));
    // Spaces alone count as blank. OK must neither close the dialog nor send anything.
    find<QLineEdit>(ask, QStringLiteral("family-email-field"))->setText(QStringLiteral("   "));
    press(ask, QStringLiteral("family-email-ok"));
    EXPECT_EQ(dialog(), ask) << "blank: the dialog stays";
    press(ask, QStringLiteral("family-email-cancel"));
    ASSERT_TRUE(waitForNoDialog());
    pumpFor(3);
    EXPECT_EQ(backend.callCount("POST", "/api/family/invitations"), 0);

    backend.onJson("POST", "/api/family/invitations", 200,
                   Json{{"member", member("m5", "", "eve@example.com", "MEMBER", "INVITED", now().addSecs(86400))},
                        {"inviteToken", "secret"},
                        {"expiresAt", iso(now().addSecs(86400)).toStdString()}});
    // The family as loaded is changed too, so the new member's card is expected whether the screen
    // takes it from a reload or from the reply above.
    backend.onJson("GET", "/api/family", 200,
                   snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE"),
                                         member("m5", "", "eve@example.com", "MEMBER", "INVITED", now().addSecs(86400))})));
    press(screen, QStringLiteral("family-invite"));
    ask = waitForDialog("family-email");
    // Typed with spaces around it and with capitals. The request must carry the trimmed address in
    // lower case, while the notice keeps the capitals as typed and loses only the spaces.
    type(find<QLineEdit>(ask, QStringLiteral("family-email-field")), QStringLiteral("  Eve@Example.com "));
    // Enter in the field must submit just as the OK button does.
    enter(find<QLineEdit>(ask, QStringLiteral("family-email-field")));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy() && backend.callCount("POST", "/api/family/invitations") == 1; }));
    pumpFor(3);
    EXPECT_EQ(backend.requestsTo("POST", "/api/family/invitations").first().json(), (Json{{"email", "eve@example.com"}}));
    EXPECT_EQ(withoutWrapPoints(currentSnackBarText(window.get())),
              QStringLiteral("The invitation will appear in Eve@Example.com’s account."));
    EXPECT_NE(card(QStringLiteral("family-member-m5")), nullptr);

    // A malformed answer ends the busy state without a message.
    backend.onJson("POST", "/api/family/invitations", 200, Json{{"nothing", true}});
    // Clears away the notice of the invitation before, so that it does not stay up during this
    // third attempt.
    hideCurrentSnackBar(window.get());
    press(screen, QStringLiteral("family-invite"));
    ask = waitForDialog("family-email");
    find<QLineEdit>(ask, QStringLiteral("family-email-field"))->setText(QStringLiteral("x@example.com"));
    press(ask, QStringLiteral("family-email-ok"));
    // The second request since the test began; the cancelled dialog sent none.
    ASSERT_TRUE(pumpUntil([&] { return backend.requestsTo("POST", "/api/family/invitations").size() == 2 && !screen->isBusy(); }));
    // The family's other actions can be used again, so the failed attempt has not left the screen
    // locked.
    EXPECT_TRUE(control(screen, "family-close")->isEnabled());
}

// A refused acceptance reloads the family, since the refusal suggests that what is shown may be
// outdated. Then the same invitation is declined.
TEST_F(DevicesAndFamilyScreenTest, IncomingInvitationRefusedThenReloaded)
{
    backend.onJson("GET", "/api/family/invitations/incoming", 200,
                   Json{{"items", Json::array({Json{{"member", member("inv1", "u1", "ann@example.com", "MEMBER", "INVITED",
                                                                       now().addSecs(3600))},
                                                     {"ownerEmail", "zoe@example.com"}}})}});
    openScreen();
    EXPECT_EQ(withoutWrapPoints(text(QStringLiteral("family-invitation-owner-0"))), QStringLiteral("zoe@example.com"));
    backend.onJson("POST", "/api/family/invitations/accept", 409, Json{{"code", "FAMILY_MEMBERSHIP_EXISTS"}});
    press(screen, QStringLiteral("family-invitation-accept-0"));
    EXPECT_EQ(withoutWrapPoints(labelText(waitForDialog("family-confirm"), QStringLiteral("family-confirm-text"))),
              QStringLiteral("Join zoe@example.com’s family?"));
    // Counted before the answer, because confirming sends the request whose refusal leads to the
    // reload.
    const int loads = familyLoads();
    answer(true);
    ASSERT_TRUE(pumpUntil([&] { return familyLoads() == loads + 1 && !screen->isLoading() && !screen->isBusy(); }));
    pumpFor(3);
    EXPECT_EQ(backend.requestsTo("POST", "/api/family/invitations/accept").first().json(), (Json{{"invitationId", "inv1"}}));
    // The reload removes the error card but not the snack bar, so the reason for the refusal can
    // still be read.
    EXPECT_EQ(currentSnackBarText(window.get()), QStringLiteral("The account already belongs to an active family."));
    EXPECT_EQ(card(QStringLiteral("family-error-card")), nullptr) << "the reload cleared the error card";

    backend.onJson("POST", "/api/family/invitations/decline", 200, Json::object());
    // The backend still lists the invitation after the reload, so it is again the one at index 0.
    // Declining asks first as well, which is why the question has to be answered.
    press(screen, QStringLiteral("family-invitation-decline-0"));
    answer(true);
    ASSERT_TRUE(pumpUntil([&] { return currentSnackBarText(window.get()) == QStringLiteral("Invitation declined."); }));
    EXPECT_EQ(backend.requestsTo("POST", "/api/family/invitations/decline").first().json(), (Json{{"invitationId", "inv1"}}));
}

// The same account seen as an ordinary member: it sees the family but can change nothing except
// its own membership.
TEST_F(DevicesAndFamilyScreenTest, MemberSeesLeaveOnlyAndLeaves)
{
    backend.onJson("GET", "/api/auth/me", 200, accountReply(true));
    familyPlan(4, 16);
    Json family = snapshot(Json::array({member("m0", "u9", "own@example.com", "OWNER", "ACTIVE"),
                                        member("m1", "u1", "ann@example.com", "MEMBER", "ACTIVE")}),
                           Json::array({allocation("m1", 2)}));
    // The builder writes u1 as the owner. Here u1 is the member m1, so the owner has to match the
    // user id of m0.
    family["family"]["ownerUserId"] = "u9";
    backend.onJson("GET", "/api/family", 200, family);
    openScreen();
    EXPECT_EQ(text(QStringLiteral("family-summary-title")), QStringLiteral("You are a family member"));
    EXPECT_EQ(control(screen, "family-invite"), nullptr);
    // Searched from the whole screen, so not a single card may have the button, not even the
    // member's own.
    EXPECT_EQ(control(screen, "family-member-remove"), nullptr);
    QWidget *self = card(QStringLiteral("family-member-m1"));
    // An allocation of 2 with 16 shared connections leaves room both up and down. The buttons are
    // disabled because of the role, not because of a limit.
    EXPECT_FALSE(control(self, "family-member-allocation-plus")->isEnabled());
    EXPECT_FALSE(control(self, "family-member-allocation-minus")->isEnabled());

    // GET /api/family still returns the family, so the card for having none must follow from the
    // successful leave itself and not from a load.
    backend.onJson("POST", "/api/family/leave", 200, Json::object());
    press(screen, QStringLiteral("family-leave"));
    answer(true);
    ASSERT_TRUE(pumpUntil([&] { return backend.callCount("POST", "/api/family/leave") == 1 && !screen->isBusy(); }));
    pumpFor(3);
    EXPECT_NE(card(QStringLiteral("family-none-card")), nullptr);
}

// In this mode the number in the limit line is 3, not the 9 devices of the plan, which the shared
// mode would show as they are.
TEST_F(DevicesAndFamilyScreenTest, PerUserModeShowsThePerAccountLimitAndNoAllocations)
{
    familyPlan(3, 9, "PER_USER");
    backend.onJson("GET", "/api/family", 200, ownerFamily(0));
    openScreen();
    EXPECT_EQ(text(QStringLiteral("family-limit-line")), QStringLiteral("Per-account limit: 3 simultaneous VPN connections"));
    // Searched from the whole screen: no card shows an allocation, the owner's and the active
    // member's included.
    EXPECT_EQ(find<QLabel>(screen, QStringLiteral("family-member-allocation")), nullptr);
    // The open screen must take on the new language without a refresh being pressed.
    setLanguage(LocalLanguage::russian);
    pumpFor(3);
    EXPECT_EQ(text(QStringLiteral("family-limit-line")), QStringLiteral("Лимит на аккаунт: 3 одновременных VPN-подключений"));
    EXPECT_EQ(text(QStringLiteral("family-summary-accounts")), QStringLiteral("Аккаунтов: 3 из 3"));
}

// Checks two rules for live changes: those that arrive during a load are gathered into one more
// load, and those that arrive during a change made by the user are ignored.
TEST_F(DevicesAndFamilyScreenTest, LiveChangesReloadQuietlyOncePerLoadAndNotDuringAChange)
{
    openScreen();
    const int loads = familyLoads();
    // The reply is held back so that the load is certainly still running when the next changes
    // arrive.
    HeldReply held = backend.holdNext("GET", "/api/family");
    live.fire();
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_FALSE(screen->isLoading()) << "a live change reloads without the spinner";
    for (int i = 0; i < 5; ++i) {
        live.fire();
    }
    held.release();
    // The first change started one load, and the five during it are answered by one more: loads +
    // 1 + 1.
    ASSERT_TRUE(pumpUntil([&] { return familyLoads() == loads + 2; }));
    // Waits on after the expected load, since a third one would arrive only now.
    pumpFor(10);
    EXPECT_EQ(familyLoads(), loads + 2) << "five changes during one load cause one more";

    // Holds the creation open so that the live change falls into the busy time. The answer
    // registered on the next line is the one sent when it is released.
    HeldReply create = backend.holdNext("POST", "/api/family");
    backend.onJson("POST", "/api/family", 200, snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE")})));
    press(screen, QStringLiteral("family-create"));
    ASSERT_TRUE(create.waitForArrival());
    live.fire();
    create.release();
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
    pumpFor(5);
    // The reply to the creation already brings the new family, so the count stays where it was and
    // the summary is shown all the same.
    EXPECT_EQ(familyLoads(), loads + 2) << "ignored while a change runs";
    EXPECT_NE(card(QStringLiteral("family-summary-card")), nullptr);
}

// Unlike a live change, a pull is made by the user, so the loading state must be visible until the
// reply arrives.
TEST_F(DevicesAndFamilyScreenTest, PullingTheListDownReloadsWithTheSpinner)
{
    openScreen();
    const int loads = familyLoads();
    // Without holding the reply the load could end before the spinner is looked at.
    HeldReply held = backend.holdNext("GET", "/api/family");
    testing::pullDownToRefresh(find<QScrollArea>(screen, QStringLiteral("family-scroll")));
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_TRUE(screen->isLoading()) << "a pull is a visible load";
    EXPECT_TRUE(find<QWidget>(screen, QStringLiteral("family-loading"))->isVisible());
    held.release();
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    // One pull causes one load, even though the gesture is made of several pointer events.
    EXPECT_EQ(familyLoads(), loads + 1);
    EXPECT_TRUE(find<QScrollArea>(screen, QStringLiteral("family-scroll"))->isVisible());
}

// A failed load puts an error above the family and does not replace it. Two kinds of failure are
// tried: an answer that cannot be read and an error status.
TEST_F(DevicesAndFamilyScreenTest, LoadFailuresKeepWhatWasShown)
{
    familyPlan(4, 16);
    backend.onJson("GET", "/api/family", 200, ownerFamily(1));
    openScreen();
    // The status is 200, but the family is a string where an object is expected. This has its own
    // message, different from the one for the status 500 below.
    backend.onJson("GET", "/api/family", 200, Json{{"family", "nope"}});
    press(screen, QStringLiteral("family-refresh"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    pumpFor(3);
    EXPECT_EQ(text(QStringLiteral("family-error-text")), QStringLiteral("Could not load family data."));
    EXPECT_NE(card(QStringLiteral("family-member-m1")), nullptr) << "the previous family stays beneath the error";

    backend.onJson("GET", "/api/family", 500, Json{{"code", "HTTP_500"}});
    // The language changes before the retry, so the new failure has to be worded in Russian.
    setLanguage(LocalLanguage::russian);
    press(screen, QStringLiteral("family-error-retry"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    pumpFor(3);
    EXPECT_EQ(text(QStringLiteral("family-error-text")), QStringLiteral("Не удалось обновить семью. Попробуйте ещё раз."));
}

// The screen is closed while its request is under way. The reply must then show no message, yet
// the account's rights are still brought up to date.
TEST_F(DevicesAndFamilyScreenTest, ClosingTheScreenMidChangeDropsTheResult)
{
    familyPlan(4, 16);
    backend.onJson("GET", "/api/family", 200, ownerFamily(1));
    openScreen();
    // Holding the reply guarantees that the change is unfinished when the screen is popped.
    HeldReply held = backend.holdNext("PUT", "/api/family/allocations/m1");
    press(card(QStringLiteral("family-member-m1")), QStringLiteral("family-member-allocation-plus"));
    ASSERT_TRUE(held.waitForArrival());
    navigator->pop();
    pumpFor(5);
    // Counted after the screen is gone, so the one further check awaited below can only come from
    // the change that is still running.
    const int rightsChecks = backend.callCount("GET", "/api/subscriptions/me");
    held.release(FakeReply::json(200, ownerFamily(2)));
    // The change goes on without its screen, up to the refresh of the rights.
    ASSERT_TRUE(pumpUntil([&] {
        return backend.callCount("GET", "/api/subscriptions/me") == rightsChecks + 1 && !access().refreshing();
    }));
    // A late message would appear during these pumps, so only after them does an empty snack bar
    // mean that none was shown.
    pumpFor(5);
    EXPECT_EQ(currentSnackBarText(window.get()), QString());
}

// A member's address longer than the card is cut in the middle inside the card,
// the whole address its tooltip; a short one is shown whole.
TEST_F(DevicesAndFamilyScreenTest, ALongMemberAddressStaysInsideItsCard)
{
    familyPlan(4, 16);
    const QString longAddress = QStringLiteral("bob.with.a.rather.long.name@example.com");
    backend.onJson("GET", "/api/family", 200,
                   snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE"),
                                         member("m1", "u2", "bob.with.a.rather.long.name@example.com", "MEMBER", "ACTIVE")})));
    backend.onJson("GET", "/api/family/invitations/incoming", 200, Json{{"items", Json::array()}});
    openScreen();
    for (const LocalLanguage language : {LocalLanguage::english, LocalLanguage::russian}) {
        SCOPED_TRACE(language == LocalLanguage::russian ? "ru" : "en");
        setLanguage(language);
        pumpFor(3);
        QWidget *memberCard = card(QStringLiteral("family-member-m1"));
        ASSERT_NE(memberCard, nullptr);
        // Scrolls the card into view, so that the renders made below show it.
        find<QScrollArea>(screen, QStringLiteral("family-scroll"))->ensureWidgetVisible(memberCard);
        pumpFor(3);
        auto *address = find<FittedLabel>(memberCard, QStringLiteral("family-member-email"));
        ASSERT_NE(address, nullptr);
        EXPECT_TRUE(address->isElided());
        EXPECT_EQ(address->fullText(), longAddress);
        EXPECT_EQ(address->toolTip(), longAddress);
        // U+2026 is the ellipsis, so the label really draws a shortened text and does not just
        // report one.
        EXPECT_TRUE(address->text().contains(QChar(0x2026))) << address->text().toStdString();
        // Measures the drawn text with the label's own font. An ellipsis alone would not show that
        // the shortened text fits.
        EXPECT_LE(address->fontMetrics().horizontalAdvance(address->text()), address->contentsRect().width());
        // Moves the label's rectangle into the card's coordinates; its own geometry is relative to
        // its direct parent, which need not be the card.
        const QRect inCard(address->mapTo(memberCard, QPoint(0, 0)), address->size());
        EXPECT_TRUE(memberCard->rect().contains(inCard));
        auto *owner = find<FittedLabel>(card(QStringLiteral("family-member-m0")), QStringLiteral("family-member-email"));
        ASSERT_NE(owner, nullptr);
        EXPECT_FALSE(owner->isElided());
        // Only a cut address gets a tooltip, since for a short one it would repeat what is already
        // visible.
        EXPECT_TRUE(owner->toolTip().isEmpty());
        expectTextsFit(screen);
        renderBothThemes(QStringLiteral("family-long-address-") +
                         (language == LocalLanguage::russian ? QStringLiteral("ru") : QStringLiteral("en")));
    }
}

// An address of exactly `length` characters: dotted on both sides of the "@", or
// one run of letters on each side (nothing but the "@" to break a line at).
QString addressOf(int length, bool dotted)
{
    const QString domain = dotted ? QStringLiteral("example.com") : QStringLiteral("mailhost");
    QString local;
    // The local part gets what is left after the "@" and the domain. For 48 dotted characters that
    // is 48 - 1 - 11 = 36; for 120 undotted ones it is 120 - 1 - 8 = 111.
    for (int i = 0; local.size() < length - 1 - domain.size(); ++i) {
        // When dotted, every ninth character is a dot, after runs of eight letters. The letters
        // repeat m, w, q, a, which mixes wide and narrow ones.
        local.append(dotted && i % 9 == 8 ? QLatin1Char('.') : QLatin1Char("mwqa"[i % 4]));
    }
    // A local part must not end in a dot. With length 48 the last index is 35, and 35 % 9 = 8
    // makes it a dot, so it is replaced by a letter; the length stays the same. Length 120 ends
    // the same way at index 107.
    if (local.endsWith(QLatin1Char('.'))) {
        local.back() = QLatin1Char('m');
    }
    return local + QLatin1Char('@') + domain;
}

// Whatever an address's length, the page keeps the window's width: every card keeps
// its margins, the invitation's buttons and its address (wrapped) are whole.
TEST_F(DevicesAndFamilyScreenTest, TheFamilyPageKeepsTheWindowsWidthAtAnyAddressLength)
{
    struct Case {
        int length;
        bool dotted;
    };
    // The undotted case is the hardest, as it has a run of 111 letters with no natural place to
    // break.
    const Case cases[] = {{48, true}, {52, true}, {60, true}, {120, true}, {120, false}};
    familyPlan(4, 16);
    // Opened once and then refreshed for each case, so the page also has to adapt to a new address
    // while it is shown.
    openScreen();
    for (const Case &c : cases) {
        const QString address = addressOf(c.length, c.dotted);
        // Guards the helper itself: an address of the wrong length would make the case test
        // something else than it says.
        ASSERT_EQ(address.size(), c.length);
        SCOPED_TRACE(address.toStdString());
        // Kept in a named string because the builders take a plain character pointer, which must
        // stay valid while the replies are built.
        const std::string email = address.toStdString();
        backend.onJson("GET", "/api/family/invitations/incoming", 200,
                       Json{{"items", Json::array({Json{{"member", member("inv1", "u1", "ann@example.com", "MEMBER",
                                                                           "INVITED", now().addSecs(3600))},
                                                         {"ownerEmail", email}}})}});
        backend.onJson("GET", "/api/family", 200,
                       snapshot(Json::array({member("m0", "u1", email.c_str(), "OWNER", "ACTIVE"),
                                             member("m1", "u2", email.c_str(), "MEMBER", "ACTIVE"),
                                             member("m2", "", email.c_str(), "MEMBER", "INVITED", now().addSecs(3600))})));
        press(screen, QStringLiteral("family-refresh"));
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        pumpFor(3);

        auto *scroll = find<QScrollArea>(screen, QStringLiteral("family-scroll"));
        QWidget *page = find<QWidget>(screen, QStringLiteral("family-page"));
        ASSERT_TRUE(scroll && page);
        // A label that refuses to shrink would make the page wider than the viewport and push the
        // right edge of the cards out of sight.
        EXPECT_EQ(page->width(), scroll->viewport()->width());
        for (const char *name : {"family-limit-card", "family-invitation-0", "family-summary-card", "family-member-m0",
                                 "family-member-m1", "family-member-m2"}) {
            QWidget *shown = card(QString::fromLatin1(name));
            ASSERT_NE(shown, nullptr) << name;
            const QRect inPage(shown->mapTo(page, QPoint(0, 0)), shown->size());
            EXPECT_EQ(inPage.left(), 16) << name;
            // QRect::right() is left + width - 1, so a margin of 16 ends at the page's width minus
            // 17. On a page 360 wide, a card from 16 with a width of 328 ends at 343 = 360 - 17.
            EXPECT_EQ(inPage.right(), page->width() - 17) << name << ": the right margin";
        }
        QWidget *invitation = card(QStringLiteral("family-invitation-0"));
        auto *decline = control(invitation, "family-invitation-decline-0");
        // The button is measured inside its invitation, since the card can keep its margins while
        // its content still sticks out.
        EXPECT_TRUE(invitation->rect().contains(QRect(decline->mapTo(invitation, QPoint(0, 0)), decline->size())));
        EXPECT_EQ(withoutWrapPoints(text(QStringLiteral("family-invitation-owner-0"))), address);
        expectTextsFit(screen);
        renderBothThemes(QStringLiteral("family-page-address-%1%2").arg(c.length).arg(c.dotted ? "" : "-undotted"));
    }
}

// The questions before a removal and a join, and the notice after an invitation,
// show the whole address, wrapped where it may break.
TEST_F(DevicesAndFamilyScreenTest, ALongAddressIsWholeInTheQuestionsAndTheInvitationNotice)
{
    struct Case {
        int length;
        bool dotted;
        bool russian;
    };
    // One case is in Russian, where the address stands in the middle of a longer sentence and not
    // near its start.
    const Case cases[] = {{60, true, false}, {120, true, false}, {120, false, false}, {120, false, true}};
    familyPlan(4, 16);
    openScreen();
    for (const Case &c : cases) {
        const QString address = addressOf(c.length, c.dotted);
        const std::string email = address.toStdString();
        // Names the images after the case, for example family-address-120-undotted-ru, so that one
        // case does not overwrite another's.
        const QString name = QStringLiteral("family-address-%1%2-%3")
                                 .arg(c.length)
                                 .arg(c.dotted ? "" : "-undotted", c.russian ? "ru" : "en");
        SCOPED_TRACE(name.toStdString());
        setLanguage(c.russian ? LocalLanguage::russian : LocalLanguage::english);
        backend.onJson("GET", "/api/family/invitations/incoming", 200,
                       Json{{"items", Json::array({Json{{"member", member("inv1", "u1", "ann@example.com", "MEMBER",
                                                                           "INVITED", now().addSecs(3600))},
                                                         {"ownerEmail", email}}})}});
        backend.onJson("GET", "/api/family", 200,
                       snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE"),
                                             member("m1", "u2", email.c_str(), "MEMBER", "ACTIVE")})));
        press(screen, QStringLiteral("family-refresh"));
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        pumpFor(3);

        press(card(QStringLiteral("family-member-m1")), QStringLiteral("family-member-remove"));
        QWidget *question = waitForDialog("family-confirm");
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(withoutWrapPoints(labelText(question, QStringLiteral("family-confirm-text"))),
                  (c.russian ? QStringLiteral("Удалить %1 из семьи?") : QStringLiteral("Remove %1 from the family?"))
                      .arg(address));
        renderBothThemes(name + QStringLiteral("-remove"));
        // Both questions are cancelled, so the member and the invitation are still there for the
        // steps that follow.
        answer(false);
        ASSERT_TRUE(waitForNoDialog());

        press(screen, QStringLiteral("family-invitation-accept-0"));
        question = waitForDialog("family-confirm");
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(withoutWrapPoints(labelText(question, QStringLiteral("family-confirm-text"))),
                  (c.russian ? QStringLiteral("Присоединиться к семье %1?") : QStringLiteral("Join %1’s family?"))
                      .arg(address));
        renderBothThemes(name + QStringLiteral("-join"));
        answer(false);
        ASSERT_TRUE(waitForNoDialog());

        backend.onJson("POST", "/api/family/invitations", 200,
                       Json{{"member", member("m5", "", email.c_str(), "MEMBER", "INVITED", now().addSecs(86400))},
                            {"inviteToken", "secret"},
                            {"expiresAt", iso(now().addSecs(86400)).toStdString()}});
        // The backend's record of requests grows over all cases, so each one waits for one more
        // than before and then looks at the last request, not the first.
        const qsizetype invites = backend.requestsTo("POST", "/api/family/invitations").size();
        press(screen, QStringLiteral("family-invite"));
        QWidget *ask = waitForDialog("family-email");
        ASSERT_NE(ask, nullptr);
        find<QLineEdit>(ask, QStringLiteral("family-email-field"))->setText(address);
        press(ask, QStringLiteral("family-email-ok"));
        ASSERT_TRUE(pumpUntil([&] {
            return backend.requestsTo("POST", "/api/family/invitations").size() == invites + 1 && !screen->isBusy();
        }));
        pumpFor(3);
        // The addresses made by the helper are all in lower case, so the lowering done before
        // sending leaves them as they are.
        EXPECT_EQ(backend.requestsTo("POST", "/api/family/invitations").last().json(), (Json{{"email", email}}))
            << "the address is sent as typed, without the places to wrap";
        EXPECT_EQ(withoutWrapPoints(currentSnackBarText(window.get())),
                  (c.russian ? QStringLiteral("Приглашение появится в аккаунте %1.")
                             : QStringLiteral("The invitation will appear in %1’s account."))
                      .arg(address));
        renderBothThemes(name + QStringLiteral("-invited"));
        // Puts the notice away before the next case, so that it neither covers the page nor is
        // taken for the next one.
        hideCurrentSnackBar(window.get());
        pumpFor(3);
    }
}

// An address with characters outside the basic plane, combining marks or emoji
// sequences is drawn whole: its places to wrap fall only between characters, on the
// invitation and member cards and in the questions, in both themes.
TEST_F(DevicesAndFamilyScreenTest, AnAddressOfAnyCharactersIsDrawnWhole)
{
    // Applied to each drawn text that contains the address. The comparison without the places to
    // wrap shows that nothing is lost; this shows that the places themselves are well chosen.
    const auto drawnWhole = [](const QString &drawn) {
        EXPECT_TRUE(drawn.isValidUtf16()) << "no place to wrap inside a surrogate pair";
        expectWrapsOnlyBetweenCharacters(drawn);
        // Visits each zero width space (U+200B) and looks at the unit after it. A mark there, such
        // as U+0301, would be torn from its letter and drawn alone on the next line.
        for (qsizetype at = drawn.indexOf(QChar(0x200B)); at >= 0; at = drawn.indexOf(QChar(0x200B), at + 1)) {
            EXPECT_FALSE(at + 1 < drawn.size() && drawn.at(at + 1).isMark()) << "a place to wrap before a mark at " << at;
        }
    };
    struct Case {
        const char *name;
        QString address;
    };
    // Each case breaks a different simple rule. The script letters are surrogate pairs, the
    // accents are separate marks after their letters, and the emoji are joined by U+200D into one
    // picture of five UTF-16 units. The last mixes a skin tone, a flag made of two letters and a
    // keycap. In that string \U takes exactly eight digits, so the 1 after the flag is the
    // keycap's digit.
    const Case cases[] = {
        {"script", QStringLiteral("\U0001D4B6").repeated(24) + QStringLiteral("@example.com")},
        {"accents", QStringLiteral("zoe\u0301").repeated(8) + QStringLiteral(".lee@ex\u0061\u0308mple.com")},
        {"emoji", QStringLiteral("\U0001F469\u200D\U0001F4BB").repeated(18) + QStringLiteral("@mail.example")},
        {"skin-tones-and-flags", QStringLiteral("\U0001F44D\U0001F3FD\U0001F1F7\U0001F1FA1\uFE0F\u20E3").repeated(8)
                                     + QStringLiteral("@mail.example")},
    };
    familyPlan(4, 16);
    openScreen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = c.address.toStdString();
        backend.onJson("GET", "/api/family/invitations/incoming", 200,
                       Json{{"items", Json::array({Json{{"member", member("inv1", "u1", "ann@example.com", "MEMBER",
                                                                           "INVITED", now().addSecs(3600))},
                                                         {"ownerEmail", email}}})}});
        backend.onJson("GET", "/api/family", 200,
                       snapshot(Json::array({member("m0", "u1", "ann@example.com", "OWNER", "ACTIVE"),
                                             member("m1", "u2", email.c_str(), "MEMBER", "ACTIVE")})));
        press(screen, QStringLiteral("family-refresh"));
        ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        pumpFor(3);
        const QString owner = text(QStringLiteral("family-invitation-owner-0"));
        // Compared unit by unit with the address sent, so a replaced or reordered character is
        // noticed as well as a missing one.
        EXPECT_EQ(withoutWrapPoints(owner), c.address);
        drawnWhole(owner);
        // Inside the window, cut between characters where cut, whole for the screen reader.
        expectShownWholeOrCut(window.get(), find<QLabel>(screen, QStringLiteral("family-invitation-owner-0")), c.address);
        // The member's card shortens the address where the invitation wraps it, so the same check
        // has to accept both ways.
        expectShownWholeOrCut(window.get(), find<QLabel>(card(QStringLiteral("family-member-m1")),
                                                         QStringLiteral("family-member-email")), c.address);
        // The member's card too: every label is looked at in both themes.
        renderBothThemes(QStringLiteral("family-any-characters-%1").arg(QLatin1String(c.name)));

        press(card(QStringLiteral("family-member-m1")), QStringLiteral("family-member-remove"));
        QWidget *removal = waitForDialog("family-confirm");
        ASSERT_NE(removal, nullptr);
        const QString removed = labelText(removal, QStringLiteral("family-confirm-text"));
        EXPECT_EQ(withoutWrapPoints(removed), QStringLiteral("Remove %1 from the family?").arg(c.address));
        // The question puts the address into a sentence, so the places to wrap are checked again
        // in the finished text.
        drawnWhole(removed);
        renderBothThemes(QStringLiteral("family-any-characters-%1-remove").arg(QLatin1String(c.name)));
        answer(false);
        ASSERT_TRUE(waitForNoDialog());

        press(screen, QStringLiteral("family-invitation-accept-0"));
        QWidget *question = waitForDialog("family-confirm");
        ASSERT_NE(question, nullptr);
        const QString asked = labelText(question, QStringLiteral("family-confirm-text"));
        EXPECT_EQ(withoutWrapPoints(asked), QStringLiteral("Join %1’s family?").arg(c.address));
        drawnWhole(asked);
        renderBothThemes(QStringLiteral("family-any-characters-%1-join").arg(QLatin1String(c.name)));
        answer(false);
        ASSERT_TRUE(waitForNoDialog());
    }
}

// Draws the full owner's page and the page without a family, in two languages, so that their
// images can be looked at.
TEST_F(DevicesAndFamilyScreenTest, RendersInBothThemes)
{
    familyPlan(4, 16);
    backend.onJson("GET", "/api/family", 200, ownerFamily(3));
    backend.onJson("GET", "/api/family/invitations/incoming", 200,
                   Json{{"items", Json::array({Json{{"member", member("inv1", "u1", "ann@example.com", "MEMBER", "INVITED",
                                                                       now().addSecs(3600))},
                                                     {"ownerEmail", "a.very.long.address.of.someone@example-family.com"}}})}});
    openScreen();
    expectTextsFit(screen);
    renderBothThemes(QStringLiteral("family-owner-en"));
    setLanguage(LocalLanguage::russian);
    pumpFor(3);
    expectTextsFit(screen);
    renderBothThemes(QStringLiteral("family-owner-ru"));
    // The value is beyond the end on purpose: a scroll bar limits it to its maximum, which brings
    // the last members into view whatever the page's height.
    find<QScrollArea>(screen, QStringLiteral("family-scroll"))->verticalScrollBar()->setValue(2000);
    renderBothThemes(QStringLiteral("family-owner-ru-members"));

    // A missing family is no error by itself, so the failing invitations are what puts the error
    // card on the page beside the one for having no family.
    backend.onJson("GET", "/api/family", 404, Json{{"code", "FAMILY_NOT_FOUND"}});
    backend.onJson("GET", "/api/family/invitations/incoming", 500, Json{{"code", "HTTP_500"}});
    press(screen, QStringLiteral("family-refresh"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    pumpFor(3);
    expectTextsFit(screen);
    renderBothThemes(QStringLiteral("family-none-error-ru"));
}

// Each label of the screen's buttons and of its dialogs' buttons is whole inside its
// pill at the window's width, in every language and theme: the dialog's row of
// buttons gives way to a column rather than squeezing one below its label's width.
TEST_F(DevicesAndFamilyScreenTest, EveryButtonLabelFitsInEachLanguageAndTheme)
{
    familyPlan(4, 16);
    // Registered once for all rounds, so the buttons of an invitation are on the page both with a
    // family and without one.
    backend.onJson("GET", "/api/family/invitations/incoming", 200,
                   Json{{"items", Json::array({Json{{"member", member("inv1", "u1", "ann@example.com", "MEMBER", "INVITED",
                                                                       now().addSecs(3600))},
                                                     {"ownerEmail", "zoe@example.com"}}})}});
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/plans-screens");
    // Saving an image does not create missing folders, so the folder has to exist before the first
    // one.
    QDir().mkpath(folder);
    // Works on the whole window and not on the screen, so that an open dialog is measured and
    // pictured too. Running transitions are finished first, or the image could show a dialog half
    // faded in.
    const auto check = [&](const QString &name) {
        pumpFor(3);
        finishTransitions(window.get());
        expectTextsFit(window.get());
        EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/family-buttons-") + name + QStringLiteral(".png")));
    };
    // The code becomes part of the image's name and of the trace, so a failure tells which
    // language it belongs to.
    const std::vector<std::pair<LocalLanguage, const char *>> languages{
        {LocalLanguage::russian, "ru"}, {LocalLanguage::english, "en"}, {LocalLanguage::spanish, "es"},
        {LocalLanguage::portuguese, "pt"}};
    for (const auto &[language, code] : languages) {
        for (const bool dark : {true, false}) {
            const QString name = QString::fromLatin1(code) + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(name.toStdString());
            setLanguage(language);
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            // Has to be registered in every round, because the second half of the round before
            // left the answer at 404.
            backend.onJson("GET", "/api/family", 200, ownerFamily(1));
            openScreen();
            check(name + QStringLiteral("-owner"));
            press(screen, QStringLiteral("family-invite"));
            QWidget *ask = waitForDialog("family-email");
            ASSERT_NE(ask, nullptr);
            check(name + QStringLiteral("-invite"));
            press(ask, QStringLiteral("family-email-cancel"));
            ASSERT_TRUE(waitForNoDialog());
            // Opens the question about closing the family only to look at its buttons; it is
            // cancelled below, so no request is made.
            press(screen, QStringLiteral("family-close"));
            ASSERT_NE(waitForDialog("family-confirm"), nullptr);
            check(name + QStringLiteral("-confirm"));
            answer(false);
            ASSERT_TRUE(waitForNoDialog());
            // The screen is closed and opened anew, so that the page without a family is built
            // from its first load and only one screen is open at a time.
            navigator->pop();
            pumpFor(3);

            backend.onJson("GET", "/api/family", 404, Json{{"code", "FAMILY_NOT_FOUND"}});
            openScreen();
            check(name + QStringLiteral("-none"));
            navigator->pop();
            pumpFor(3);
        }
    }
    // The last round ends with the light theme, which would otherwise still be applied when the
    // loop is done.
    applyAppTheme(AppTheme::darkTheme());
}

} // namespace
} // namespace tovra
