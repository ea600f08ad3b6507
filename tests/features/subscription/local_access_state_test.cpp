/*
 * Checks how the subscription state turns backend answers, cached entries and failures into plans,
 * day counts, access rights and trial offers. The tests script a fake backend, run a refresh,
 * load, save or trial activation to its end, and then read the state, the requests made and the
 * settings store. A restart drops the state in memory but keeps the store, so a refresh answered
 * with 503 then leaves the cached entry as the only source of rights. Held replies stop a request
 * in flight, so that a test can change the user or start further calls at a known moment. The
 * clock moves when a test advances the scheduler, which makes the day counts exact.
 */
#include "tests/features/subscription/access_fixture.h"

#include "core/storage/unusable_settings_file.h"
#include "engine/async/shared_task.h"
#include "platform/json_file_settings_store.h"
#include "tests/support/file_takes_no_write.h"
#include "tests/support/temp_dir.h"

#include <QFile>

namespace tovra::testing_access {
namespace {

// Adds nothing to AccessStateTest; it only gives the tests here a suite name of their own.
class LocalAccessStateTest : public AccessStateTest {};

// A plan counts only while the status is ACTIVE and isActive is true, and access also needs at
// least one day left. Trial days are kept apart: TRIAL with 5 days gives trialDaysLeft 5, daysLeft
// 0 and no active subscription, yet hasAccess is true.
TEST_F(LocalAccessStateTest, RightsFollowStatusPlanAndAccess)
{
    struct Case {
        const char *name;
        Json answer;
        bool trialUsed;
        LocalSubscriptionPlan plan;
        int daysLeft;
        bool trialActive;
        int trialDaysLeft;
        bool hasActiveSubscription;
        bool hasAccess;
        bool canActivateTrial;
    };
    // Plan and status arrive in lower and in upper case and must mean the same. GOLD keeps its 4
    // days but maps to no plan, so days alone give no access. A Premium subscriber may still take
    // an unused trial; a Family subscriber, or a user whose trial is used, may not.
    const Case cases[] = {
        {"active premium", subscriptionAnswer("premium", "active", true, 12), false, LocalSubscriptionPlan::premium, 12,
         false, 0, true, true, true},
        {"active family", subscriptionAnswer("FAMILY", "ACTIVE", true, 3), false, LocalSubscriptionPlan::family, 3, false,
         0, true, true, false},
        {"premium, trial used", subscriptionAnswer("PREMIUM", "ACTIVE", true, 12), true, LocalSubscriptionPlan::premium,
         12, false, 0, true, true, false},
        {"trial", subscriptionAnswer("PREMIUM", "TRIAL", true, 5), true, LocalSubscriptionPlan::none, 0, true, 5, false,
         true, false},
        {"trial with no days", subscriptionAnswer("PREMIUM", "TRIAL", true, 0), true, LocalSubscriptionPlan::none, 0,
         true, 0, false, false, false},
        {"active but not in force", subscriptionAnswer("PREMIUM", "ACTIVE", false, 9), false, LocalSubscriptionPlan::none,
         0, false, 0, false, false, true},
        {"active with no days", subscriptionAnswer("PREMIUM", "ACTIVE", true, 0), false, LocalSubscriptionPlan::premium,
         0, false, 0, false, false, true},
        {"expired", subscriptionAnswer("PREMIUM", "EXPIRED", true, 4), false, LocalSubscriptionPlan::none, 0, false, 0,
         false, false, true},
        {"unknown plan", subscriptionAnswer("GOLD", "ACTIVE", true, 4), false, LocalSubscriptionPlan::none, 4, false, 0,
         false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh state a row would start from the rights of the row before.
        restart();
        answerSubscription(c.answer);
        // Whether the trial was used comes from the account answer, not from the subscription, so
        // a refresh needs both.
        backend.onJson("GET", "/api/auth/me", 200, accountAnswer(c.trialUsed));
        runSync(access().refresh());
        EXPECT_TRUE(access().backendKnown());
        EXPECT_EQ(access().activePlan(), c.plan);
        EXPECT_EQ(access().daysLeft(), c.daysLeft);
        EXPECT_EQ(access().trialActive(), c.trialActive);
        EXPECT_EQ(access().trialDaysLeft(), c.trialDaysLeft);
        EXPECT_EQ(access().trialUsed(), c.trialUsed);
        EXPECT_EQ(access().hasActiveSubscription(), c.hasActiveSubscription);
        EXPECT_EQ(access().hasAccess(), c.hasAccess);
        EXPECT_EQ(access().canActivateTrial(), c.canActivateTrial);
        EXPECT_FALSE(access().errorCode());
    }
}

// The load publishes the cached entry first and finishes when the backend has answered. In between
// backendKnown is already true while loaded is still false, so one flag cannot stand in for the
// other.
TEST_F(LocalAccessStateTest, ARestartShowsTheCachedPlanBeforeTheBackendAnswers)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    runSync(access().ensureLoaded());
    const Json entry = *cacheEntry();
    // The next start parses these names and formats. The entry repeats the user id although the
    // key already depends on the user: an entry whose userId differs is ignored, as the test of
    // unusable entries shows.
    EXPECT_EQ(entry["version"], 1);
    EXPECT_EQ(entry["userId"], "u1");
    EXPECT_EQ(entry["savedAt"], "2026-01-01T12:00:00.000Z");
    EXPECT_EQ(entry["subscription"]["plan"], "PREMIUM");
    EXPECT_EQ(entry["access"], Json({{"isActive", true}, {"daysLeft", 12}}));
    EXPECT_EQ(entry["trialUsed"], false);

    restart();
    // The hold must be in place before the load starts, or the answer could arrive before the
    // cached state is looked at.
    const HeldReply held = backend.holdNext("GET", "/api/subscriptions/me");
    int notified = 0;
    QObject context;
    access().addListener(&context, [&] { ++notified; });
    const SharedTask<void> load(access().ensureLoaded());
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_TRUE(access().backendKnown());
    EXPECT_TRUE(access().refreshing());
    EXPECT_TRUE(access().hasAccess());
    EXPECT_EQ(access().daysLeft(), 12);
    EXPECT_FALSE(access().loaded());
    // A single notice covers both the cached rights and the start of the refresh.
    EXPECT_EQ(notified, 1);

    held.release(FakeReply::json(200, subscriptionAnswer("PREMIUM", "ACTIVE", true, 11)));
    runSync(load.task());
    EXPECT_TRUE(access().loaded());
    EXPECT_FALSE(access().refreshing());
    EXPECT_EQ(access().daysLeft(), 11);
    // The backend's answer must bring at least one more notice; how many is left open.
    EXPECT_GE(notified, 2);
}

// Without a readable activeUntil the stored count loses one for each full 24 hours since savedAt,
// down to 0: after 47 hours 4 of 5 days are left. With an end date the time left is rounded up to
// whole days, and the smaller of that and the stored count holds: 86401 s make 2 days, and an end
// 20 days off with 3 days stored gives 3.
TEST_F(LocalAccessStateTest, CachedDaysCountDownFromTheEntry)
{
    const QDateTime now = scheduler.utcNow();
    // A null activeUntil stands for a plan without an end date. The status argument lets a row
    // build a trial, whose count then shows in trialDaysLeft: 7 days stored 24 hours ago give 6.
    auto entryText = [](const QDateTime &savedAt, Json activeUntil, int daysLeft, const char *status = "ACTIVE") {
        Json subscription = {{"id", "s"}, {"plan", "PREMIUM"}, {"status", status}, {"activeUntil", activeUntil}};
        return Json{{"version", 1},
                    {"userId", "u1"},
                    {"savedAt", savedAt.toString(Qt::ISODateWithMs).toStdString()},
                    {"subscription", subscription},
                    {"access", {{"isActive", true}, {"daysLeft", daysLeft}}},
                    {"trialUsed", false}}
            .dump();
    };
    struct Case {
        const char *name;
        std::string entry;
        int daysLeft;
        int trialDaysLeft;
    };
    // In the last row savedAt is 4 minutes ahead of the clock. Such a small lead is accepted and
    // costs no day, while the test of unusable entries turns down a lead of 10 minutes.
    const Case cases[] = {
        {"2 h 59 min old, 5 days", entryText(now.addSecs(-(2 * 3600 + 59 * 60)), nullptr, 5), 5, 0},
        {"24 h old, 5 days", entryText(now.addSecs(-24 * 3600), nullptr, 5), 4, 0},
        {"47 h old, 5 days", entryText(now.addSecs(-47 * 3600), nullptr, 5), 4, 0},
        {"ten days old, 5 days", entryText(now.addDays(-10), nullptr, 5), 0, 0},
        {"an unreadable end counts down", entryText(now.addSecs(-24 * 3600), "soon", 5), 4, 0},
        {"ends in 1 s", entryText(now, now.addSecs(1).toString(Qt::ISODate).toStdString(), 30), 1, 0},
        {"ends in 1 day and 1 s", entryText(now, now.addSecs(86401).toString(Qt::ISODate).toStdString(), 30), 2, 0},
        {"ended 1 s ago", entryText(now, now.addSecs(-1).toString(Qt::ISODate).toStdString(), 30), 0, 0},
        {"end beyond the stored days", entryText(now, now.addDays(20).toString(Qt::ISODate).toStdString(), 3), 3, 0},
        {"trial, 24 h old", entryText(now.addSecs(-24 * 3600), nullptr, 7, "TRIAL"), 0, 6},
        {"saved 4 min ahead", entryText(now.addSecs(240), nullptr, 5), 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The entry must be in the store before the refresh, which reads the cache ahead of the
        // backend's answer.
        platform.settings.setString(cacheKey(), QString::fromStdString(c.entry));
        // The 503 makes the refresh fail, so the counts below can only come from the entry.
        backend.holdNext("GET", "/api/subscriptions/me").release(FakeReply::json(503, "{}"));
        runSync(access().refresh());
        EXPECT_TRUE(access().backendKnown());
        EXPECT_EQ(access().daysLeft(), c.daysLeft);
        EXPECT_EQ(access().trialDaysLeft(), c.trialDaysLeft);
        EXPECT_EQ(access().errorCode(), QStringLiteral("HTTP_503"));
        EXPECT_TRUE(platform.settings.contains(cacheKey())) << "a failed refresh keeps the cache";
    }
}

// The change feed brings the same rights again every few seconds: the cache entry
// is written only when what it says from then on changes, so that a restart reads
// what the backend said last at any later moment. Days without an end date count
// down from the entry's savedAt: the same count a moment later runs out later.
TEST_F(LocalAccessStateTest, TheCacheEntryIsWrittenOnlyWhenWhatItSaysFromThenOnChanges)
{
    constexpr qint64 hour = 3600;
    const std::string endsIn40Days = scheduler.utcNow().addDays(40).toString(Qt::ISODate).toStdString();
    // The end lies well beyond the 30 and 29 days of the answers, so the stored count decides.
    // Such an entry does not count down from savedAt, which is why the same answer an hour later
    // needs no write.
    const Json endDate = {{"activeUntil", endsIn40Days}};
    // One backend answer, given some time after the step before, with what must follow: the writes
    // while it is repeated, and the days a restart then reads from the cache.
    struct Step {
        const char *name;
        qint64 secondsLater;
        Json answer;
        int answers; // of the feed, 20 s apart
        int writes;
        qint64 restartSecondsLater;
        int daysAfterRestart;
    };
    // The clock runs on through the steps. Row two saves 5 days at hour 23; its restart at hour 25
    // still reads 5, where the entry from hour 0 would have dropped to 4. Row three comes at hour
    // 47, exactly 24 hours after that save, so the entry already says 4 and nothing is written.
    // Twenty seconds later the answer is still 4 and so runs out later than the entry, which makes
    // each of the three answers a write.
    const Step steps[] = {
        {"the first answer", 0, subscriptionAnswer("PREMIUM", "ACTIVE", true, 5), 1, 1, 0, 5},
        {"the same 23 h later counts from then", 23 * hour, subscriptionAnswer("PREMIUM", "ACTIVE", true, 5), 1, 1,
         2 * hour, 5},
        {"a day on from it, one day less: runs out at the same time", 22 * hour,
         subscriptionAnswer("PREMIUM", "ACTIVE", true, 4), 1, 0, 0, 4},
        {"the same 20 s apart runs out 20 s later each time", 20, subscriptionAnswer("PREMIUM", "ACTIVE", true, 4), 3, 3,
         0, 4},
        {"a day less than the entry counts", hour, subscriptionAnswer("PREMIUM", "ACTIVE", true, 3), 1, 1, 0, 3},
        {"another plan, same days", hour, subscriptionAnswer("FAMILY", "ACTIVE", true, 3), 1, 1, 0, 3},
        {"no plan", hour, subscriptionAnswer("NONE", "NONE", false, 0), 20, 1, 0, 0},
        {"still no plan, a day on", 24 * hour, subscriptionAnswer("NONE", "NONE", false, 0), 20, 0, 0, 0},
        {"an end date", hour, subscriptionAnswer("PREMIUM", "ACTIVE", true, 30, endDate), 20, 1, 0, 30},
        {"the end date again, a day on", 24 * hour, subscriptionAnswer("PREMIUM", "ACTIVE", true, 29, endDate), 20, 1, 0,
         29},
        {"and again, an hour on", hour, subscriptionAnswer("PREMIUM", "ACTIVE", true, 29, endDate), 20, 0, 0, 29},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        scheduler.advance(Milliseconds(step.secondsLater * 1000));
        answerSubscription(step.answer);
        // The log of written keys grows over the whole test, so a step compares it with its own
        // starting count.
        const qsizetype before = platform.settings.writtenKeys.count(cacheKey());
        for (int answer = 0; answer < step.answers; ++answer) {
            // The first answer comes at the step's own time and only the repeats move the clock,
            // so 20 answers span 380 s.
            if (answer > 0) {
                scheduler.advance(Milliseconds(20000));
            }
            runSync(access().refreshAfterMutation());
        }
        EXPECT_EQ(platform.settings.writtenKeys.count(cacheKey()) - before, step.writes);
        scheduler.advance(Milliseconds(step.restartSecondsLater * 1000));
        // The new state has no rights in memory, so the days below show what the entry really
        // says. It also makes the next step compare its answer with an entry read from the store,
        // not with one it still remembers.
        restart();
        backend.holdNext("GET", "/api/subscriptions/me").release(FakeReply::json(503, "{}"));
        runSync(access().refresh());
        EXPECT_EQ(access().daysLeft(), step.daysAfterRestart);
    }
}

// The refresh fails in each row, so rights could only come from the entry, and none may appear. An
// entry of another version or user, or from too far ahead in time, is ignored but stays in the
// store; a malformed one is removed.
TEST_F(LocalAccessStateTest, UnusableCacheEntriesAreIgnoredOrRemoved)
{
    const QDateTime now = scheduler.utcNow();
    const Json good = {{"version", 1},
                       {"userId", "u1"},
                       {"savedAt", now.toString(Qt::ISODateWithMs).toStdString()},
                       {"subscription", {{"plan", "PREMIUM"}, {"status", "ACTIVE"}}},
                       {"access", {{"isActive", true}, {"daysLeft", 5}}},
                       {"trialUsed", false}};
    // Changes one field in a copy of the good entry, so that the other fields cannot be the cause
    // of a rejection.
    auto with = [&](const char *key, Json value) {
        Json entry = good;
        entry[key] = std::move(value);
        return entry.dump();
    };
    auto without = [&](const char *key) {
        Json entry = good;
        entry.erase(key);
        return entry.dump();
    };
    struct Case {
        const char *name;
        std::string entry;
        // Whether the entry is still in the store after it was ignored.
        bool kept;
    };
    // The text "1" counts as a foreign version and not as damage, so that entry is kept just like
    // version 2. A savedAt of the wrong type is damage, and the entry goes.
    const Case cases[] = {
        {"saved 10 min in the future", with("savedAt", now.addSecs(600).toString(Qt::ISODate).toStdString()), true},
        {"another user", with("userId", "u2"), true},
        {"version 2", with("version", 2), true},
        {"version as text", with("version", "1"), true},
        {"savedAt a number", with("savedAt", 5), false},
        {"savedAt unreadable", with("savedAt", "yesterday"), false},
        {"no savedAt", without("savedAt"), false},
        {"no subscription", without("subscription"), false},
        {"access not an object", with("access", Json::array({1, 2})), false},
        {"not JSON", "{\"version\":1,", false},
        {"not an object", "[1,2,3]", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        platform.settings.setString(cacheKey(), QString::fromStdString(c.entry));
        backend.holdNext("GET", "/api/subscriptions/me").release(FakeReply::json(503, "{}"));
        runSync(access().refresh());
        EXPECT_FALSE(access().backendKnown());
        EXPECT_FALSE(access().hasAccess());
        EXPECT_EQ(platform.settings.contains(cacheKey()), c.kept);
    }
}

// A 401 is unlike the other failures: it takes the rights away and removes the entry, where a 503
// or 500 leaves both.
TEST_F(LocalAccessStateTest, AnUnauthorizedAnswerForgetsTheRightsAndTheCache)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    runSync(access().ensureLoaded());
    ASSERT_TRUE(cacheEntry());

    backend.onJson("GET", "/api/subscriptions/me", 401, R"({"code":"UNAUTHORIZED","message":"no"})");
    runSync(access().refresh());
    EXPECT_FALSE(access().backendKnown());
    EXPECT_FALSE(access().hasAccess());
    EXPECT_EQ(access().status(), QStringLiteral("NONE"));
    // The backend's own code, UNAUTHORIZED, is not passed on; callers have to look for this one.
    EXPECT_EQ(access().errorCode(), QStringLiteral("AUTH_SESSION_EXPIRED"));
    EXPECT_FALSE(cacheEntry());

    // A second start proves the removal: with the entry still in the store, the 503 would leave
    // backendKnown true.
    restart();
    backend.holdNext("GET", "/api/subscriptions/me").release(FakeReply::json(503, "{}"));
    runSync(access().refresh());
    EXPECT_FALSE(access().backendKnown()) << "the next start shows no cached plan";
}

// Failures after a good answer set errorCode and leave the rights as they were. The code comes
// from the body if it names one, as with the 402, and otherwise from the HTTP status. A 200
// without a usable subscription or access object is a failure too.
TEST_F(LocalAccessStateTest, FailuresKeepTheRightsAndNameTheirCode)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    runSync(access().refresh());

    struct Case {
        const char *name;
        FakeReply reply;
        const char *code;
    };
    const Case cases[] = {
        {"server code", FakeReply::json(402, R"({"code":"SUBSCRIPTION_REQUIRED"})"), "SUBSCRIPTION_REQUIRED"},
        {"bare status", FakeReply::json(500, "{}"), "HTTP_500"},
        {"no access object", FakeReply::json(200, R"({"subscription":{}})"), "INVALID_SUBSCRIPTION_RESPONSE"},
        {"no subscription object", FakeReply::json(200, R"({"subscription":[],"access":{}})"), "INVALID_SUBSCRIPTION_RESPONSE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", "/api/subscriptions/me", c.reply);
        runSync(access().refresh());
        EXPECT_EQ(access().errorCode(), QString::fromLatin1(c.code));
        EXPECT_TRUE(access().hasAccess());
        // Premium with an unused trial would allow the offer, so it is the error code alone that
        // blocks it here.
        EXPECT_FALSE(access().canActivateTrial()) << "not while an error is set";
        EXPECT_FALSE(access().refreshing());
    }

    backend.on("GET", "/api/subscriptions/me", FakeReply::json(500, "{}"));
    try {
        // With true the failure is thrown at the caller as well; without it, it shows only in
        // errorCode.
        runSync(access().refresh(true));
        ADD_FAILURE() << "throwOnError passes the failure on";
    } catch (const BackendApiException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("HTTP_500"));
    }
    // Now the subscription answer is good and the account answer, with its empty profile, is not.
    // One bad half fails the whole refresh, and it is recorded under the same code as a bad
    // subscription answer.
    backend.onJson("GET", "/api/auth/me", 200, R"({"profile":{}})");
    backend.on("GET", "/api/subscriptions/me", FakeReply::json(200, subscriptionAnswer("PREMIUM", "ACTIVE", true, 1)));
    EXPECT_THROW(runSync(access().refresh(true)), std::exception);
    EXPECT_EQ(access().errorCode(), QStringLiteral("INVALID_SUBSCRIPTION_RESPONSE"));
}

// A refresh that finds another user drops the old rights and reads the new user's cache before the
// backend answers. Otherwise u2 would see the Family plan of u1 for as long as the request takes.
TEST_F(LocalAccessStateTest, SwitchingUsersForgetsTheOldRightsFirst)
{
    answerSubscription(subscriptionAnswer("FAMILY", "ACTIVE", true, 20));
    runSync(access().refresh());
    ASSERT_EQ(access().activePlan(), LocalSubscriptionPlan::family);

    // The second user has a cached trial; the backend then fails.
    platform.settings.setString(cacheKey(QStringLiteral("u2")),
                                QString::fromStdString(Json{{"version", 1},
                                                            {"userId", "u2"},
                                                            {"savedAt", "2026-01-01T11:00:00.000Z"},
                                                            {"subscription", {{"plan", "PREMIUM"}, {"status", "TRIAL"}}},
                                                            {"access", {{"isActive", true}, {"daysLeft", 3}}},
                                                            {"trialUsed", true}}
                                                           .dump()));
    // Nothing tells the state about the switch; it asks for the current user itself, so the change
    // takes effect with the next refresh.
    currentUser = QStringLiteral("u2");
    const HeldReply held = backend.holdNext("GET", "/api/subscriptions/me");
    const SharedTask<void> refresh(access().refresh());
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_EQ(access().userId(), QStringLiteral("u2"));
    EXPECT_EQ(access().activePlan(), LocalSubscriptionPlan::none);
    EXPECT_TRUE(access().trialActive());
    // The entry was saved at 11:00 and the clock stands at 12:00, so no full day has passed and
    // all 3 days remain.
    EXPECT_EQ(access().trialDaysLeft(), 3);
    held.release(FakeReply::json(503, "{}"));
    runSync(refresh.task());

    // A user without a cache entry starts with no rights at all.
    currentUser = QStringLiteral("u3");
    backend.holdNext("GET", "/api/subscriptions/me").release(FakeReply::json(503, "{}"));
    runSync(access().refresh());
    EXPECT_FALSE(access().backendKnown());
    EXPECT_FALSE(access().trialActive());
    // The cached entry of u2 said the trial was used, and that must not carry over to u3.
    EXPECT_FALSE(access().trialUsed());
}

// An answer belongs to the user it was asked for. If the user changes while the request is in
// flight, a 200, a 401 and a 500 are dropped alike: no rights, no error code, no exception even
// from refresh(true), and no cache entry for either user.
TEST_F(LocalAccessStateTest, AnswersAndErrorsForAUserWhoLeftAreDropped)
{
    for (const FakeReply &reply : {FakeReply::json(200, subscriptionAnswer("PREMIUM", "ACTIVE", true, 30)),
                                   FakeReply::json(401, R"({"code":"UNAUTHORIZED"})"), FakeReply::json(500, "{}")}) {
        restart();
        currentUser = QStringLiteral("u1");
        const HeldReply held = backend.holdNext("GET", "/api/subscriptions/me");
        const SharedTask<void> refresh(access().refresh(true));
        // The request must be in flight before the user changes; a refresh that starts for u2
        // would be right to apply the answer.
        ASSERT_TRUE(held.waitForArrival());
        currentUser = QStringLiteral("u2");
        held.release(reply);
        EXPECT_NO_THROW(runSync(refresh.task()));
        EXPECT_FALSE(access().backendKnown());
        EXPECT_FALSE(access().errorCode());
        EXPECT_FALSE(cacheEntry(QStringLiteral("u1")));
        EXPECT_FALSE(cacheEntry(QStringLiteral("u2")));
    }
}

// The first two calls share one request although only the second asks for exceptions. The call
// after a mutation needs a request of its own, because an answer asked for earlier may not show
// what the mutation changed.
TEST_F(LocalAccessStateTest, ConcurrentRefreshesShareOneCall)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    const HeldReply held = backend.holdNext("GET", "/api/subscriptions/me");
    const SharedTask<void> first(access().refresh());
    const SharedTask<void> second(access().refresh(true));
    const SharedTask<void> afterMutation(access().refreshAfterMutation());
    ASSERT_TRUE(held.waitForArrival());
    held.release();
    runSync(first.task());
    runSync(second.task());
    runSync(afterMutation.task());
    EXPECT_EQ(subscriptionCalls(), 2) << "one shared refresh, then the one after the mutation";
}

// Starts the next refresh as soon as the first one ends, ahead of callers that resume later. Both
// arguments are references used after the co_await, so they must outlive the coroutine.
QCoro::Task<void> refreshThenStartAnother(LocalAccessState &access, std::optional<SharedTask<void>> &next)
{
    co_await access.refresh();
    next.emplace(access.refresh());
}

// A throwing caller that resumes late must not clear the slot that marks a refresh as running,
// since a newer refresh may be in it by then. If it did, the third caller would find the slot
// empty and send a third request.
TEST_F(LocalAccessStateTest, AFailedThrowingRefreshLeavesANewerRefreshInItsSlot)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    // The holds are taken in the order they were made: the refresh that fails gets the first, the
    // newer one the second.
    const HeldReply firstCall = backend.holdNext("GET", "/api/subscriptions/me");
    const HeldReply secondCall = backend.holdNext("GET", "/api/subscriptions/me");

    // Declared before the task that fills it, so that it is destroyed after that task.
    std::optional<SharedTask<void>> newer;
    // This caller is resumed first and starts the next refresh before the throwing one resumes.
    const SharedTask<void> quiet(refreshThenStartAnother(access(), newer));
    const SharedTask<void> throwing(access().refresh(true));
    ASSERT_TRUE(firstCall.waitForArrival());
    firstCall.release(FakeReply::json(500, "{}"));
    runSync(quiet.task());
    // The other caller shared this very request and ended normally: the exception reaches only the
    // one that asked for it.
    EXPECT_THROW(runSync(throwing.task()), BackendApiException);
    ASSERT_TRUE(newer);

    const SharedTask<void> joining(access().refresh());
    ASSERT_TRUE(secondCall.waitForArrival());
    // Released without a reply of its own, the request gets the answer set at the start of the
    // test, hence the 12 days below.
    secondCall.release();
    runSync(newer->task());
    runSync(joining.task());
    EXPECT_EQ(subscriptionCalls(), 2) << "the third caller joined the refresh in flight";
    EXPECT_EQ(access().daysLeft(), 12);
}

// The cache only saves a wait: a file that does not take it is reported, and the
// answer stands, for the screens, auto-connect and the trial offer alike.
TEST_F(LocalAccessStateTest, ACacheWriteTheFileRefusesLeavesTheAnswerStanding)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    // Only the cache key refuses writes, so a failure here can only come from saving or removing
    // the entry.
    platform.settings.failWriteKeys = {cacheKey()};
    runSync(access().ensureLoaded());
    // Even the throwing form must end normally: the exception is meant for a failed answer, not
    // for a cache that could not be saved.
    runSync(access().refresh(true));
    EXPECT_EQ(access().errorCode(), std::nullopt);
    EXPECT_EQ(access().daysLeft(), 12);
    EXPECT_TRUE(access().hasAccess());
    // An error code would block the offer, so this also shows that the refused write did not
    // become one.
    EXPECT_TRUE(access().canActivateTrial());
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());

    backend.onJson("GET", "/api/subscriptions/me", 401, R"({"code":"UNAUTHORIZED","message":"no"})");
    runSync(access().refresh());
    EXPECT_EQ(access().errorCode(), QStringLiteral("AUTH_SESSION_EXPIRED")) << "a removal refused changes no code";
    EXPECT_FALSE(access().hasAccess());
    platform.settings.failWriteKeys.clear();
}

// A cache that cannot be read is reported like any use of that file, also when the
// refresh fails and writes nothing.
TEST_F(LocalAccessStateTest, ACacheThatCannotBeReadReportsTheFile)
{
    platform.settings.brokenFile = QStringLiteral("cannot read the settings file preferences.json: denied");
    // The refresh gets past the unreadable file without throwing, unlike the load in the next
    // test.
    runSync(access().refresh());
    platform.settings.brokenFile.reset();
    EXPECT_TRUE(access().errorCode().has_value());
    EXPECT_FALSE(access().backendKnown());
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
}

// The load cannot do without the settings file, so an unreadable file fails it for both waiting
// callers, and loaded stays false. The failed attempt must also be forgotten: if it were kept as
// the running or finished load, later callers would get the old failure or wait for an end that
// does not come.
TEST_F(LocalAccessStateTest, ABrokenSettingsFileFailsTheLoadInsteadOfHangingAndALaterLoadSucceeds)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    platform.settings.brokenFile = QStringLiteral("settings file is not a JSON object");
    const SharedTask<void> first(access().ensureLoaded());
    const SharedTask<void> second(access().ensureLoaded());
    EXPECT_THROW(runSync(first.task()), SettingsStoreError);
    EXPECT_THROW(runSync(second.task()), SettingsStoreError);
    EXPECT_FALSE(access().loaded());
    // A file that cannot be read throws here, whereas one that merely takes no write gives a
    // result whose saved() is false.
    EXPECT_THROW(runSync(access().savePremiumCustomConfig(5, 30)), SettingsStoreError);

    platform.settings.brokenFile.reset();
    runSync(access().ensureLoaded());
    EXPECT_TRUE(access().loaded());
    EXPECT_TRUE(access().hasAccess());
}

// A failed backend call still completes the load, and nothing is thrown. A second call for the
// same user therefore sends no request; trying again is up to refresh.
TEST_F(LocalAccessStateTest, EnsureLoadedLoadsOncePerUserAndNeverFailsOnTheBackend)
{
    backend.on("GET", "/api/subscriptions/me", FakeReply::json(500, "{}"));
    runSync(access().ensureLoaded());
    EXPECT_TRUE(access().loaded());
    runSync(access().ensureLoaded());
    EXPECT_EQ(subscriptionCalls(), 1);

    currentUser = QStringLiteral("u2");
    runSync(access().ensureLoaded());
    EXPECT_EQ(subscriptionCalls(), 2) << "another user is loaded anew";
}

// The activation loads the state by itself, posts, and applies the answer to that POST. The GET
// still says NONE, so the trial with 7 days can only come from the POST.
TEST_F(LocalAccessStateTest, ActivatingTheTrialAppliesAndCachesItsAnswer)
{
    answerSubscription(subscriptionAnswer("NONE", "NONE", false, 0));
    backend.onJson("POST", "/api/subscriptions/trial", 200, subscriptionAnswer("PREMIUM", "TRIAL", true, 7));
    // The first account answer serves the load, which must find the trial unused or nothing would
    // be posted. The second serves the read after the activation and turns trialUsed to true.
    backend.onSequence("GET", "/api/auth/me", {FakeReply::json(200, accountAnswer(false)), FakeReply::json(200, accountAnswer(true))});
    runSync(access().activateTrial());
    EXPECT_TRUE(access().trialActive());
    EXPECT_EQ(access().trialDaysLeft(), 7);
    EXPECT_TRUE(access().trialUsed());
    EXPECT_EQ((*cacheEntry())["subscription"]["status"], "TRIAL");
    EXPECT_FALSE(backend.requestsTo("POST", "/api/subscriptions/trial").first().hasHeader("Content-Type"));

    // The trial now counts as used, so the call ends without a request and without an exception.
    runSync(access().activateTrial());
    EXPECT_EQ(backend.callCount("POST", "/api/subscriptions/trial"), 1) << "not offered twice";
}

// A refused activation is thrown to the caller with the backend's code. It must not reach
// errorCode, which describes the last refresh, and the plan stays as it was.
TEST_F(LocalAccessStateTest, TrialErrorsReachTheCallerAndChangeNothing)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 9));
    backend.onJson("POST", "/api/subscriptions/trial", 409, R"({"code":"TRIAL_ALREADY_USED"})");
    try {
        runSync(access().activateTrial());
        ADD_FAILURE() << "expected the backend's error";
    } catch (const BackendApiException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("TRIAL_ALREADY_USED"));
    }
    EXPECT_EQ(access().activePlan(), LocalSubscriptionPlan::premium);
    EXPECT_FALSE(access().errorCode());

    restart();
    answerSubscription(subscriptionAnswer("FAMILY", "ACTIVE", true, 9));
    // A trial that is not on offer is no error: the call just does nothing. The one POST counted
    // below is the refused one from before the restart.
    runSync(access().activateTrial());
    EXPECT_EQ(backend.callCount("POST", "/api/subscriptions/trial"), 1) << "a Family subscriber gets no trial";
}

// Three views of one answer. currentFamilyLimits gives the limits as stated, for a Family plan in
// force with a known device mode. activeFamilyConfig fits them into what a customised plan can
// hold, in force or not. activePremiumConfig has a value for a custom Premium but not for a
// standard one.
TEST_F(LocalAccessStateTest, DerivedConfigurationsOfThePlanInForce)
{
    using M = LocalFamilyDeviceMode;
    using C = LocalCustomPlanConfig;
    struct Case {
        const char *name;
        Json answer;
        std::optional<C> limits;
        std::optional<C> family;
        std::optional<C> premium;
    };
    // Per user, 10 devices over 3 accounts are rounded up to 4 each. A stated 9 per account stays
    // 9 in the limits but is cut to 7 in the configuration. Shared, 8 accounts with 55 devices
    // become 6 with 42, which is 7 per account, and 1 with 1 is raised to 2 with 2. A custom
    // Premium with 9 devices comes out with 6.
    const Case cases[] = {
        {"per user, 10 devices over 3 accounts",
         subscriptionAnswer("FAMILY", "ACTIVE", true, 9,
                            {{"accountsLimit", 3}, {"devicesLimit", 10}, {"familyDeviceMode", "per_user"}, {"custom", true}}),
         std::nullopt, C::family(3, M::perUser, 4, 30), std::nullopt},
        {"per user, stated per account",
         subscriptionAnswer("FAMILY", "ACTIVE", true, 9,
                            {{"accountsLimit", 3}, {"devicesLimit", 10}, {"familyDeviceMode", "PER_USER"},
                             {"devicesPerAccount", 9}, {"custom", true}}),
         C::family(3, M::perUser, 9, 30), C::family(3, M::perUser, 7, 30), std::nullopt},
        {"standard shared family", subscriptionAnswer("FAMILY", "ACTIVE", true, 9,
                                                      {{"accountsLimit", 4}, {"devicesLimit", 16}, {"familyDeviceMode", "SHARED"}}),
         C::family(4, M::sharedTotal, 16, 30), C::family(4, M::sharedTotal, 16, 30), std::nullopt},
        {"shared, more accounts than the customisation holds",
         subscriptionAnswer("FAMILY", "ACTIVE", true, 9, {{"accountsLimit", 8}, {"devicesLimit", 55}, {"custom", true}}),
         C::family(8, M::sharedTotal, 55, 30), C::family(6, M::sharedTotal, 42, 30), std::nullopt},
        {"shared, one account", subscriptionAnswer("FAMILY", "ACTIVE", true, 9,
                                                   {{"accountsLimit", 1}, {"devicesLimit", 1}, {"custom", true}}),
         C::family(1, M::sharedTotal, 1, 30), C::family(2, M::sharedTotal, 2, 30), std::nullopt},
        {"standard family not in force", subscriptionAnswer("FAMILY", "ACTIVE", false, 0,
                                                            {{"accountsLimit", 4}, {"devicesLimit", 16}, {"familyDeviceMode", "SHARED"}}),
         std::nullopt, C::family(4, M::sharedTotal, 16, 30), std::nullopt},
        {"unknown device mode", subscriptionAnswer("FAMILY", "ACTIVE", true, 9,
                                                   {{"accountsLimit", 4}, {"devicesLimit", 16}, {"familyDeviceMode", "POOL"}, {"custom", true}}),
         std::nullopt, C::family(4, M::sharedTotal, 16, 30), std::nullopt},
        {"family without limits", subscriptionAnswer("FAMILY", "ACTIVE", true, 9, {{"custom", true}}), std::nullopt,
         std::nullopt, std::nullopt},
        {"custom premium", subscriptionAnswer("PREMIUM", "ACTIVE", true, 9, {{"devicesLimit", 9}, {"custom", true}}),
         std::nullopt, std::nullopt, C::premium(6, 30)},
        {"standard premium", subscriptionAnswer("PREMIUM", "ACTIVE", true, 9, {{"devicesLimit", 4}}), std::nullopt,
         std::nullopt, std::nullopt},
    };
    // There is no restart between rows, so each refresh has to replace all three values; a row
    // that expects none also shows that the row before left nothing behind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answerSubscription(c.answer);
        runSync(access().refresh());
        EXPECT_EQ(access().currentFamilyLimits(), c.limits);
        EXPECT_EQ(access().activeFamilyConfig(), c.family);
        EXPECT_EQ(access().activePremiumConfig(), c.premium);
    }
}

TEST_F(LocalAccessStateTest, SignOutForgetsTheCacheTheConfigurationsAndTheLoad)
{
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    (void)runSync(access().savePremiumCustomConfig(5, 14));
    (void)runSync(access().saveFamilyCustomConfig(3, LocalFamilyDeviceMode::perUser, 2, 30));
    // Nothing but the two saves has run so far, so it is a save that loads the state and thereby
    // writes this entry.
    ASSERT_TRUE(cacheEntry());

    // Sign-out has to clear the memory and the store together; values left in the store would
    // bring the choices back with the next load.
    runSync(access().resetDemoAccess());
    EXPECT_FALSE(cacheEntry());
    EXPECT_FALSE(access().loaded());
    EXPECT_FALSE(access().userId());
    EXPECT_FALSE(access().backendKnown());
    EXPECT_FALSE(access().premiumCustomConfig());
    EXPECT_FALSE(access().familyCustomConfig());
    EXPECT_FALSE(access().premiumSelectionExplicit());
    const Json &v = platform.settings.values;
    // The four flags are written as false, while the six values that describe a choice are removed
    // from the store.
    EXPECT_EQ(v["premium_custom_enabled"], false);
    EXPECT_EQ(v["family_custom_enabled"], false);
    EXPECT_EQ(v["premium_selection_explicit"], false);
    EXPECT_EQ(v["family_selection_explicit"], false);
    for (const char *gone : {"premium_custom_devices", "premium_custom_duration_days", "family_custom_accounts",
                             "family_custom_device_mode", "family_custom_device_value", "family_custom_duration_days"}) {
        EXPECT_FALSE(v.contains(gone)) << gone;
    }

    const int calls = subscriptionCalls();
    runSync(access().ensureLoaded());
    EXPECT_EQ(subscriptionCalls(), calls + 1) << "the next load starts from the beginning";
}

// A plan choice changes up to ten keys: they reach the store and the file as one
// change, whole or not at all, however the file answers.
TEST_F(LocalAccessStateTest, APlanChoiceIsOneChangeOfTheStoreAndTheFile)
{
    // The steps run in the order of the fields, on a real settings file. In the end the file must
    // agree with what the state last accepted, although it refused the writes when they were made.
    struct Case {
        const char *name;
        std::function<void(LocalAccessState &)> before;  // made while the file takes every write
        std::function<void(LocalAccessState &)> refused; // made while the file takes no write
        std::function<void(LocalAccessState &)> check;   // this run, after the file took a write again
        Json file;                                       // the plan keys the file then holds
    };
    const Json noChoice{{"premium_selection_explicit", false}, {"family_selection_explicit", false},
                        {"premium_custom_enabled", false}, {"family_custom_enabled", false}};
    // In the first case neither choice reaches the file when it is made, yet the second, 4 devices
    // for 14 days, is there in the end: the store holds on to a refused change, and a later choice
    // replaces an earlier one. In the second case the sign-out is refused, and the saved choices
    // must still vanish from the file.
    const std::vector<Case> cases = {
        {"two choices, then the file takes writes again", [](LocalAccessState &) {},
         [](LocalAccessState &a) {
             // The result tells the caller that the file does not have the choice. Nothing is
             // thrown, and the state keeps the choice for this run.
             EXPECT_FALSE(runSync(a.savePremiumCustomConfig(5, 30)).saved());
             EXPECT_FALSE(runSync(a.savePremiumCustomConfig(4, 14)).saved());
         },
         [](LocalAccessState &a) { ASSERT_TRUE(a.premiumCustomConfig()); },
         Json{{"premium_selection_explicit", true}, {"family_selection_explicit", false},
              {"premium_custom_enabled", true}, {"premium_custom_duration_days", 14}, {"premium_custom_devices", 4},
              {"family_custom_enabled", false}}},
        {"saved choices, then sign-out: the next sign-in of the run finds none",
         [](LocalAccessState &a) {
             EXPECT_TRUE(runSync(a.saveFamilyCustomConfig(3, LocalFamilyDeviceMode::sharedTotal, 9, 90)).saved());
             EXPECT_TRUE(runSync(a.savePremiumCustomConfig(5, 30)).saved());
         },
         [](LocalAccessState &a) {
             // The load that follows must see the removals the store still holds back, not the
             // choices that are still in the file.
             runSync(a.resetDemoAccess());
             runSync(a.ensureLoaded());
         },
         [](LocalAccessState &a) {
             EXPECT_FALSE(a.premiumCustomConfig());
             EXPECT_FALSE(a.familyCustomConfig());
             EXPECT_FALSE(a.premiumSelectionExplicit());
         },
         noChoice},
    };
    answerSubscription(subscriptionAnswer("PREMIUM", "ACTIVE", true, 12));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The directory, the store and the state are created in this order so that they are
        // destroyed in reverse, each before the one it works on.
        TempDir dir;
        const QString path = dir.filePath(QStringLiteral("preferences.json"));
        JsonFileSettingsStore store(path);
        LocalAccessState access(store, clientOptions(), [this] { return readyUser(currentUser); });
        runSync(access.ensureLoaded());
        c.before(access);
        {
            // Writes are refused for as long as this object lives, so the block has to close
            // before the check and the later write.
            const FileTakesNoWrite full;
            c.refused(access);
        }
        c.check(access);
        // Any later change of the run that the file takes carries the choice with it.
        EXPECT_TRUE(writeSettings([&] { store.setString(QStringLiteral("later"), QStringLiteral("change")); }).saved());
        // The file is read directly, because the store would show the choice from memory even if
        // the file lacked it.
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        const Json onDisk = Json::parse(written.readAll().toStdString());
        Json plan = Json::object();
        for (const auto &[name, value] : onDisk.items()) {
            // Leaves out keys that are no part of a plan choice, such as the one written just
            // above. The rest is compared as a whole, so a value key left behind fails the test
            // too.
            if (name.find("_custom_") != std::string::npos || name.find("_selection_explicit") != std::string::npos) {
                plan[name] = value;
            }
        }
        EXPECT_EQ(plan, c.file);
        // The refused writes were reported to an instance that outlives this case; without the
        // reset the next case would start with that report.
        UnusableSettingsFile::resetInstanceForTests();
    }

    // A file that takes every write gets each choice in one replacement.
    runSync(access().ensureLoaded());
    const int before = platform.settings.batchCount;
    const qsizetype writesBefore = platform.settings.writes.size();
    EXPECT_TRUE(runSync(access().savePremiumCustomConfig(5, 30)).saved());
    EXPECT_TRUE(runSync(access().saveFamilyCustomConfig(4, LocalFamilyDeviceMode::perUser, 4, 30)).saved());
    EXPECT_EQ(platform.settings.batchCount, before + 2);
    // Ten keys are the four flags and the six values. A Premium choice leaves no Family values in
    // the file, so removals must be counted here along with the values set.
    EXPECT_EQ(platform.settings.writes.size(), writesBefore + 2 * 10) << "every key of a choice, in its one change";
}

// The text is chosen when it is asked for, from the error code and the current language.
// NETWORK_ERROR has a text of its own; HTTP_500, and a state without an error code, get the
// general text about the subscription.
TEST_F(LocalAccessStateTest, TheErrorTextUsesTheSharedTextsOrTheFallback)
{
    EXPECT_EQ(access().accessErrorText(),
              QStringLiteral("Не удалось проверить подписку. Проверьте интернет и попробуйте ещё раз."));
    backend.on("GET", "/api/subscriptions/me", FakeReply::connectionReset());
    runSync(access().refresh());
    EXPECT_EQ(access().errorCode(), QStringLiteral("NETWORK_ERROR"));
    EXPECT_EQ(access().accessErrorText(),
              QStringLiteral("Не удалось связаться с сервером. Проверьте интернет и попробуйте ещё раз."));

    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    backend.on("GET", "/api/subscriptions/me", FakeReply::json(500, "{}"));
    runSync(access().refresh());
    EXPECT_EQ(access().accessErrorText(),
              QStringLiteral("Could not check your subscription. Check your internet connection and try again."));
}

} // namespace
} // namespace tovra::testing_access
