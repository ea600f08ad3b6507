/*
 * Checks the loop that polls an account's change feed: it sends the last revision, refreshes the
 * access data when an answer comes, tells its listeners and asks again. The tests catch requests
 * with holdNext(), which lets them decide when the feed answers, and move time on with advance(),
 * which lets them check pauses to the millisecond. The counters for refreshes, notifications and
 * session reads show what the loop did. An answer sets off the next request, so the hold for that
 * one is usually placed before the answer is released.
 */
#include "features/notifications/data/account_live_updates.h"

#include "tests/features/notifications/notifications_fixture.h"

#include <iterator>
#include <stdexcept>

namespace tovra {
namespace {

const QString kFeed = QStringLiteral("/api/notifications/changes");

// A free coroutine that gets a pointer, not a lambda coroutine with captures: its parameter is
// copied into the coroutine frame, while captures would be lost with the lambda object. The
// counter must outlive the task.
QCoro::Task<void> countRefresh(int *count)
{
    ++*count;
    co_return;
}

// Builds the loop around the fake backend and counts its callbacks. SetUp() does not start it, so
// a test can sign in and place its holds first.
class LiveUpdatesTest : public NotificationsTestBase {
protected:
    void SetUp() override
    {
        NotificationsTestBase::SetUp();
        AccountLiveUpdatesOptions options;
        options.http = backendClientOptions(BackendClientProfile::changeFeed, backend.origin());
        options.refreshAccess = [this] { return countRefresh(&refreshes); };
        options.currentUserId = [this] { return readUserId(); };
        live = std::make_unique<AccountLiveUpdates>(std::move(options));
        live->addListener(&context, [this] { ++notifications; });
    }
    // Stops the loop before destroying it, and both before the base fixture goes. Many tests have
    // stopped it already, so a second stop() has to do no harm.
    void TearDown() override
    {
        live->stop();
        live.reset();
        NotificationsTestBase::TearDown();
    }

    // Counts before it can throw, so failed reads are counted too. The exception is raised inside
    // the coroutine and reaches whoever awaits the task, not the code that calls the function.
    QCoro::Task<std::optional<QString>> readUserId()
    {
        ++userIdReads;
        if (failUserIdReads) {
            throw std::runtime_error("settings file unreadable");
        }
        co_return co_await AuthLocalSession::getCurrentUserId();
    }
    // Answers `held` at once and lets the loop wait out its shortest pass, so the
    // next request goes out.
    void answerAtOnce(const HeldReply &held, const char *body)
    {
        const int before = notifications;
        held.release(FakeReply::json(200, body));
        // The notification shows that the answer has been handled; only then is time moved over
        // the pause that follows it.
        ASSERT_TRUE(pumpUntil([&] { return notifications > before; }));
        advance(int(AccountLiveUpdates::kShortestPass.count()));
    }
    QStringList sentRevisions() const
    {
        QStringList out;
        for (const FakeRequest &request : backend.requestsTo("GET", kFeed)) {
            out << request.query;
        }
        return out;
    }

    std::unique_ptr<AccountLiveUpdates> live;
    QObject context;
    int refreshes = 0;
    int notifications = 0;
    int userIdReads = 0;
    // While this is set, each session read throws after being counted.
    bool failUserIdReads = false;
};

TEST_F(LiveUpdatesTest, NobodySignedInPassesEveryTwoSecondsWithoutARequest)
{
    live->start();
    settle();
    // The first pass runs at the start, so the later counts are taken relative to it.
    const int firstReads = userIdReads;
    advance(1999);
    EXPECT_EQ(userIdReads, firstReads);
    advance(1);
    EXPECT_EQ(userIdReads, firstReads + 1);
    // The pass at 2000 ms was the first after the start; those at 4000, 6000 and 8000 ms add
    // three, which makes firstReads + 4.
    advance(6000);
    EXPECT_EQ(userIdReads, firstReads + 4);
    EXPECT_EQ(requestsTo("GET", kFeed), 0);
    EXPECT_EQ(notifications, 0);

    signIn();
    auto held = backend.holdNext("GET", kFeed);
    // Signing in does not have to wake the loop: it is enough that the next regular pass finds the
    // user.
    advance(2000);
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_EQ(held.request().query, QStringLiteral("revision="));
    EXPECT_EQ(held.request().header("Authorization"), QByteArray("Bearer A1"));
    EXPECT_FALSE(held.request().hasHeader("Idempotency-Key"));
    held.release(FakeReply::json(200, "{}"));
}

TEST_F(LiveUpdatesTest, EchoesEachRevisionQueryEncodedAndNotifiesAfterTheRefresh)
{
    signIn();
    // Runs after the listener from SetUp() has raised notifications. On the first answer both
    // counters must be 1; if the refresh came later, it would still be 0 here.
    live->addListener(&context, [this] { EXPECT_EQ(refreshes, notifications) << "the refresh comes first"; });
    HeldReply held = backend.holdNext("GET", kFeed);
    live->start();

    struct Step {
        const char *answer;
        const char *nextQuery;
    };
    // Each row pairs an answer with the query that must follow it. In the first one the space
    // becomes +, é its two UTF-8 bytes %C3%A9, + becomes %2B and / becomes %2F. A missing or null
    // revision goes back to the empty one instead of keeping the last.
    const Step steps[] = {
        {R"({"revision":"r 1 é+/"})", "revision=r+1+%C3%A9%2B%2F"},
        {R"({"other":1})", "revision="},
        {R"({"revision":"r2"})", "revision=r2"},
        {R"({"revision":null})", "revision="},
    };
    int answered = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.answer);
        ASSERT_TRUE(held.waitForArrival());
        HeldReply next = backend.holdNext("GET", kFeed);
        answerAtOnce(held, step.answer);
        ++answered;
        ASSERT_TRUE(next.waitForArrival());
        settle();
        EXPECT_EQ(next.request().query, QString::fromUtf8(step.nextQuery));
        EXPECT_EQ(refreshes, answered);
        EXPECT_EQ(notifications, answered);
        held = next;
    }
    // Stopped before the last reply is released, so that answer starts no further pass.
    live->stop();
    held.release(FakeReply::json(200, "{}"));
}

// A backend, proxy or portal that answers at once must not make the loop run at
// network speed; an answer the feed held starts the next pass at once.
TEST_F(LiveUpdatesTest, AnAnswerThatComesStraightBackWaitsOutTheRestOfASecond)
{
    struct Case {
        const char *name;
        int heldMs;
        int waitAfterMs;
    };
    // waitAfterMs is what is left of 1000 ms after heldMs, and never below zero: 400 leaves 600,
    // 999 leaves 1, and 1000 or 20000 leave nothing.
    const Case cases[] = {
        {"answered at once", 0, 1000},
        {"after 400 ms", 400, 600},
        {"after 999 ms", 999, 1},
        {"held a second", 1000, 0},
        {"held 20 s", 20000, 0},
    };
    signIn();
    HeldReply held = backend.holdNext("GET", kFeed);
    live->start();
    ASSERT_TRUE(held.waitForArrival());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        advance(c.heldMs);
        HeldReply next = backend.holdNext("GET", kFeed);
        const int notified = notifications;
        held.release(FakeReply::json(200, R"({"revision":"r"})"));
        ASSERT_TRUE(pumpUntil([&] { return notifications == notified + 1; }));
        if (c.waitAfterMs > 0) {
            // The next pass begins with reading the session: none until the second is out.
            const int reads = userIdReads;
            // Stops one millisecond short of the end to show that the pause is not cut short; the
            // last millisecond then starts the pass.
            advance(c.waitAfterMs - 1);
            EXPECT_EQ(userIdReads, reads);
            EXPECT_FALSE(next.hasArrived());
            advance(1);
            // Greater, not exactly one more, because a pass may read the session more than once.
            EXPECT_GT(userIdReads, reads);
        }
        ASSERT_TRUE(next.waitForArrival());
        EXPECT_EQ(next.request().query, QStringLiteral("revision=r"));
        held = next;
    }
    EXPECT_EQ(refreshes, int(std::size(cases)));
    live->stop();
    held.release(FakeReply::json(200, "{}"));
}

// Each case first gets a good answer with the revision "keep" and then fails, so the retry shows
// whether the failure lost the revision.
TEST_F(LiveUpdatesTest, AFailureRefreshesNotifiesAndRetriesAfterThreeSecondsWithTheSameRevision)
{
    struct Case {
        const char *name;
        FakeReply failure;
    };
    // The second case is a failure despite its status 200: a revision that is a number is not
    // accepted as text.
    const Case cases[] = {
        {"HTTP error", FakeReply::json(500, R"({"code":"INTERNAL"})")},
        {"revision of another type", FakeReply::json(200, R"({"revision":7})")},
        {"expired session", FakeReply::json(401, R"({"code":"UNAUTHORIZED"})")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        signIn();
        // The fixture is shared by the cases, so counters and recorded requests start from zero in
        // each.
        refreshes = notifications = 0;
        backend.clearRequests();
        HeldReply first = backend.holdNext("GET", kFeed);
        live->start();
        ASSERT_TRUE(first.waitForArrival());
        HeldReply second = backend.holdNext("GET", kFeed);
        answerAtOnce(first, R"({"revision":"keep"})");
        ASSERT_TRUE(second.waitForArrival());
        HeldReply third = backend.holdNext("GET", kFeed);
        second.release(c.failure);
        // Two notifications: one for the good answer and one for the failure, which is also
        // reported and refreshed.
        ASSERT_TRUE(pumpUntil([this] { return notifications == 2; }));
        EXPECT_EQ(refreshes, 2);
        advance(2999);
        EXPECT_FALSE(third.hasArrived());
        advance(1);
        ASSERT_TRUE(third.waitForArrival());
        EXPECT_EQ(third.request().query, QStringLiteral("revision=keep"));
        // A 401 on the feed is an ordinary failure: no token refresh, the session stays.
        EXPECT_EQ(requestsTo("POST", QStringLiteral("/api/auth/refresh")), 0);
        EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));
        live->stop();
        third.release(FakeReply::json(200, "{}"));
        // Lets the stopped run end before the next case starts the loop again.
        settle();
    }
}

TEST_F(LiveUpdatesTest, SigningOutWhileARequestWaitsDropsItsAnswerAndTheNextUserStartsAfresh)
{
    signIn(QStringLiteral("u1"));
    HeldReply first = backend.holdNext("GET", kFeed);
    live->start();
    ASSERT_TRUE(first.waitForArrival());
    HeldReply second = backend.holdNext("GET", kFeed);
    answerAtOnce(first, R"({"revision":"u1-r1"})");
    ASSERT_TRUE(second.waitForArrival());
    ASSERT_EQ(second.request().query, QStringLiteral("revision=u1-r1"));
    const int before = notifications;

    // The request was sent for u1, but its answer arrives after the sign-out. Neither counter may
    // move, and u1-r2 must not be remembered.
    signOut();
    second.release(FakeReply::json(200, R"({"revision":"u1-r2"})"));
    settle();
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(refreshes, before);

    signIn(QStringLiteral("u2"), QStringLiteral("A2"));
    HeldReply third = backend.holdNext("GET", kFeed);
    // With nobody signed in the loop is in its two-second pause, so u2 is noticed at the next
    // pass. The empty revision shows that nothing of u1 is carried over.
    advance(2000);
    ASSERT_TRUE(third.waitForArrival());
    EXPECT_EQ(third.request().query, QStringLiteral("revision="));
    EXPECT_EQ(third.request().header("Authorization"), QByteArray("Bearer A2"));
    live->stop();
    third.release(FakeReply::json(200, "{}"));
}

TEST_F(LiveUpdatesTest, StopDropsTheAnswerInFlightAndStartTwiceRunsOneLoop)
{
    signIn();
    HeldReply first = backend.holdNext("GET", kFeed);
    live->start();
    // The second start finds the loop running and must not add another, which would show as a
    // second request.
    live->start();
    ASSERT_TRUE(first.waitForArrival());
    settle();
    EXPECT_EQ(requestsTo("GET", kFeed), 1);

    live->stop();
    first.release(FakeReply::json(200, R"({"revision":"late"})"));
    settle();
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(requestsTo("GET", kFeed), 1);

    // Stop and start at once: the old run ends at its check, one new run polls.
    HeldReply second = backend.holdNext("GET", kFeed);
    live->start();
    ASSERT_TRUE(second.waitForArrival());
    // The old run still waits for its held request while the new one sends its own, so for a
    // moment two requests are open and only the new run's may count.
    live->stop();
    live->start();
    HeldReply third = backend.holdNext("GET", kFeed);
    ASSERT_TRUE(third.waitForArrival());
    HeldReply fourth = backend.holdNext("GET", kFeed);
    // The old run's answer comes first on purpose: it must not refresh, notify or hand its
    // revision to the new run.
    second.release(FakeReply::json(200, R"({"revision":"stale"})"));
    settle();
    EXPECT_EQ(refreshes, 0) << "the old run acts on nothing";
    answerAtOnce(third, R"({"revision":"fresh"})");
    ASSERT_TRUE(fourth.waitForArrival());
    EXPECT_EQ(fourth.request().query, QStringLiteral("revision=fresh"));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(notifications, 1);
    live->stop();
    fourth.release(FakeReply::json(200, "{}"));
}

TEST_F(LiveUpdatesTest, TheFeedTimesOutAfterTwentyFiveSeconds)
{
    signIn();
    HeldReply first = backend.holdNext("GET", kFeed);
    live->start();
    ASSERT_TRUE(first.waitForArrival());
    HeldReply second = backend.holdNext("GET", kFeed);
    // One millisecond before the limit nothing has happened; the next one ends the request, and
    // this counts as a failure with its refresh, notification and pause of three seconds.
    advance(24999);
    EXPECT_EQ(notifications, 0);
    advance(1);
    ASSERT_TRUE(pumpUntil([this] { return notifications == 1; }));
    EXPECT_EQ(refreshes, 1);
    advance(3000);
    ASSERT_TRUE(second.waitForArrival());
    // No answer ever arrived, so there is no revision to send yet.
    EXPECT_EQ(second.request().query, QStringLiteral("revision="));
    live->stop();
    first.release(FakeReply::json(200, "{}"));
    second.release(FakeReply::json(200, "{}"));
}

// Reading the session may fail (a broken settings file). The loop neither ends
// with its running flag left set nor spins: it waits and tries again.
TEST_F(LiveUpdatesTest, AFailingSessionReadPausesAndTheLoopRecovers)
{
    signIn();
    failUserIdReads = true;
    live->start();
    settle();
    const int reads = userIdReads;
    // Upper bounds rather than exact counts: a loop that spins would go far beyond them, while a
    // pass is free to read the session twice.
    EXPECT_LE(reads, 2);
    advance(2000);
    EXPECT_LE(userIdReads, reads + 2);
    EXPECT_TRUE(live->isRunning());

    // Failing inside the failure path (after a failed request) waits too.
    failUserIdReads = false;
    HeldReply first = backend.holdNext("GET", kFeed);
    // Long enough to cover the pause after the failed reads, whichever one the loop is in.
    advance(3000);
    ASSERT_TRUE(first.waitForArrival());
    HeldReply second = backend.holdNext("GET", kFeed);
    failUserIdReads = true;
    const int beforeFailure = userIdReads;
    first.release(FakeReply::json(500, "{}"));
    // The failed request makes the loop read the session again, and that read now throws inside
    // the handling of the first failure.
    ASSERT_TRUE(pumpUntil([&] { return userIdReads > beforeFailure; }));
    const int afterFailure = userIdReads;
    // Ten milliseconds would be enough for a loop without a pause to read many more times.
    advance(10);
    EXPECT_EQ(userIdReads, afterFailure) << "no pass without a pause";
    failUserIdReads = false;
    advance(3000);
    ASSERT_TRUE(second.waitForArrival());
    EXPECT_TRUE(live->isRunning());
    live->stop();
    second.release(FakeReply::json(200, "{}"));
}

// Needs no loop or backend. Escaping & and = keeps a revision from ending its value early or
// adding a second parameter: "a&b=c d" stays one value, a%26b%3Dc+d. A null string gives an empty
// value, but the parameter is still sent.
TEST(AccountLiveUpdatesPath, RevisionIsOneQueryComponent)
{
    EXPECT_EQ(AccountLiveUpdates::changesPath(QString()), QStringLiteral("/api/notifications/changes?revision="));
    EXPECT_EQ(AccountLiveUpdates::changesPath(QStringLiteral("a&b=c d")),
              QStringLiteral("/api/notifications/changes?revision=a%26b%3Dc+d"));
}

} // namespace
} // namespace tovra
