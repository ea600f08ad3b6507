/*
 * Checks how subscription state is built from two backend answers, one about the subscription and
 * one about the account, and how the service fetches them. The model tests feed JSON straight into
 * the parsers: single members are read leniently and fall back to defaults, while a missing
 * container object is an error that names the field. The service tests reach the same snapshot
 * through a fake HTTP backend with a stored session. In the combined snapshot trialUsed comes from
 * the account answer, the subscription and access parts from the other one.
 */
#include "features/subscription/data/backend_subscription_models.h"
#include "features/subscription/data/backend_subscription_service.h"

#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/subscription/data/subscription_data_errors.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// A member of the wrong type or out of range gives a fallback instead of an exception, so one odd
// field does not cost the user the whole subscription state.
TEST(SubscriptionModels, MembersAreReadLeniently)
{
    struct Case {
        Json value;
        int integer;
    };
    // Fractions are cut toward zero, so -12.9 gives -12. JSON numbers beyond int are clamped to
    // its limits, as with 1e300, but a digit string that does not fit gives 0. Text must be a
    // whole number once trimmed: " 12 " works, "12.5" does not.
    const Case integers[] = {
        {12, 12},          {"12", 12},       {" 12 ", 12},       {12.9, 12},        {-12.9, -12}, {"x", 0},
        {"12.5", 0},       {true, 0},        {nullptr, 0},       {Json::array(), 0}, {1e300, std::numeric_limits<int>::max()},
        {-1e300, std::numeric_limits<int>::min()}, {9007199254740993LL, std::numeric_limits<int>::max()},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
        {"99999999999999999999", 0},
    };
    for (const Case &c : integers) {
        // JSON has no NaN or infinity, so dump() prints null for those two rows as well as for the
        // real null.
        SCOPED_TRACE(c.value.dump());
        // The inner pair starts with a string, so the library builds a one-key object from these
        // braces and not an array.
        EXPECT_EQ(BackendSubscriptionAccess::fromJson(Json{{"daysLeft", c.value}}).daysLeft, c.integer);
    }

    const BackendSubscriptionRecord record = BackendSubscriptionRecord::fromJson(Json::parse(R"({
        "id":" s1 ","plan":" premium ","status":"active","activeUntil":"2026-02-01T15:00:00+03:00",
        "devicesLimit":"4","accountsLimit":1.7,"custom":"true","familyDeviceMode":" per_user ","devicesPerAccount":null})"));
    EXPECT_EQ(record.id, QStringLiteral("s1"));
    EXPECT_EQ(record.plan, QStringLiteral("PREMIUM"));
    EXPECT_EQ(record.status, QStringLiteral("ACTIVE"));
    ASSERT_TRUE(record.activeUntil);
    // 15:00 at +03:00 is 12:00 UTC. Dates compare by instant, so the next check is needed to show
    // that the value is also stored in UTC.
    EXPECT_EQ(*record.activeUntil, QDateTime(QDate(2026, 2, 1), QTime(12, 0), Qt::UTC));
    EXPECT_EQ(record.activeUntil->timeSpec(), Qt::UTC);
    EXPECT_EQ(record.devicesLimit, 4);
    EXPECT_EQ(record.accountsLimit, 1);
    EXPECT_FALSE(record.custom) << "only JSON true counts";
    EXPECT_EQ(record.familyDeviceMode, QStringLiteral("PER_USER"));
    EXPECT_EQ(record.devicesPerAccount, 0);

    // An unreadable date leaves activeUntil empty and throws nothing, whether it is text, a number
    // or null.
    for (const Json &until : {Json(""), Json("soon"), Json(5), Json(nullptr)}) {
        EXPECT_FALSE(BackendSubscriptionRecord::fromJson(Json{{"activeUntil", until}}).activeUntil) << until.dump();
    }
    EXPECT_FALSE(BackendSubscriptionRecord::fromJson(Json::array()).custom);
}

// ordered_json keeps insertion order, so comparing the dumped text fixes the order of the keys
// along with the values.
TEST(SubscriptionModels, TheCachedFormReadsBackUnchanged)
{
    BackendSubscriptionSnapshot snapshot;
    snapshot.subscription.id = QStringLiteral("s1");
    snapshot.subscription.plan = QStringLiteral("FAMILY");
    snapshot.subscription.status = QStringLiteral("ACTIVE");
    // The 250 milliseconds show that fractions of a second survive the trip through text.
    snapshot.subscription.activeUntil = QDateTime(QDate(2026, 2, 1), QTime(12, 0, 0, 250), Qt::UTC);
    snapshot.subscription.devicesLimit = 16;
    snapshot.subscription.accountsLimit = 4;
    snapshot.subscription.custom = true;
    snapshot.subscription.familyDeviceMode = QStringLiteral("SHARED");
    snapshot.access = {true, 31};
    snapshot.trialUsed = true;

    const Json json = snapshot.toJson();
    EXPECT_EQ(json.dump(),
              R"({"subscription":{"id":"s1","plan":"FAMILY","status":"ACTIVE","activeUntil":"2026-02-01T12:00:00.250Z",)"
              R"("devicesLimit":16,"accountsLimit":4,"custom":true,"familyDeviceMode":"SHARED","devicesPerAccount":0},)"
              R"("access":{"isActive":true,"daysLeft":31},"trialUsed":true})");
    // fromResponses takes the account answer first. The cached form holds trialUsed at its top
    // level, so it is wrapped in a user object here, while the rest already has the shape of a
    // subscription answer.
    const BackendSubscriptionSnapshot back =
        BackendSubscriptionSnapshot::fromResponses(Json{{"user", {{"trialUsed", json["trialUsed"]}}}}, json);
    EXPECT_EQ(back.toJson(), json);

    BackendSubscriptionSnapshot open;
    EXPECT_EQ(open.toJson()["subscription"]["activeUntil"], nullptr);
}

TEST(SubscriptionModels, RequiredObjectsAreNamedWhenMissing)
{
    const Json good = {{"subscription", Json::object()}, {"access", Json::object()}};
    const Json user = {{"user", Json::object()}};
    struct Case {
        Json account;
        Json subscription;
        const char *message;
    };
    // A string, null or array under the key is reported like a missing one. In the last row the
    // whole answer is an array, and the message names subscription, not access.
    const Case cases[] = {
        {user, {{"access", Json::object()}}, "Missing object field: subscription"},
        {user, {{"subscription", "x"}, {"access", Json::object()}}, "Missing object field: subscription"},
        {user, {{"subscription", Json::object()}, {"access", nullptr}}, "Missing object field: access"},
        {Json::object(), good, "Missing object field: user"},
        {{{"user", Json::array()}}, good, "Missing object field: user"},
        {user, Json::array(), "Missing object field: subscription"},
    };
    for (const Case &c : cases) {
        try {
            BackendSubscriptionSnapshot::fromResponses(c.account, c.subscription);
            // Reached when nothing was thrown. It records the failure without leaving the loop, so
            // the remaining rows still run.
            ADD_FAILURE() << c.message;
        } catch (const SubscriptionFormatException &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_TRUE(BackendSubscriptionSnapshot::fromResponses({{"user", {{"trialUsed", true}}}}, good).trialUsed);
    EXPECT_FALSE(BackendSubscriptionSnapshot::fromResponses({{"user", {{"trialUsed", "true"}}}}, good).trialUsed);
}

// The service is built from backend.origin(), so backend must stay declared above it. The session
// is stored in the constructor body, after the members are in place.
class SubscriptionServiceTest : public ::testing::Test {
protected:
    SubscriptionServiceTest()
    {
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A0"), QStringLiteral("R0"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
    }
    FakePlatform platform;
    FakeBackend backend;
    BackendSubscriptionService service{BackendHttpClientOptions{.baseUrl = backend.origin()}};
};

TEST_F(SubscriptionServiceTest, BothCallsRunTogetherAndEitherFailureFailsTheRead)
{
    // Both replies are held before the call starts, so neither request can complete before the
    // test has seen the other arrive.
    const HeldReply subscription = backend.holdNext("GET", "/api/subscriptions/me");
    const HeldReply account = backend.holdNext("GET", "/api/auth/me");
    bool done = false;
    std::optional<BackendSubscriptionSnapshot> result;
    // The lambda captures by reference, so run and the variables it fills must outlive the task,
    // which is completed in this same scope.
    auto run = [&]() -> QCoro::Task<void> {
        result = co_await service.getMine();
        done = true;
    };
    // A QCoro task starts at once and runs to its first suspension, so the requests can go out
    // before runSync is called.
    auto task = run();
    ASSERT_TRUE(subscription.waitForArrival());
    ASSERT_TRUE(account.waitForArrival()) << "the account is asked before the subscription answers";
    account.release(FakeReply::json(200, R"({"user":{"trialUsed":true}})"));
    subscription.release(FakeReply::json(200, R"({"subscription":{"plan":"premium"},"access":{"isActive":true,"daysLeft":"3"}})"));
    runSync(std::move(task));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->access.daysLeft, 3);
    EXPECT_TRUE(result->trialUsed);

    backend.onJson("GET", "/api/subscriptions/me", 200, R"({"subscription":{},"access":{}})");
    // The subscription call succeeds here. The read still throws, with the account call's code,
    // instead of returning half a snapshot.
    backend.onJson("GET", "/api/auth/me", 503, R"({"code":"MAINTENANCE"})");
    try {
        runSync(service.getMine());
        ADD_FAILURE() << "the account call's failure fails the read";
    } catch (const BackendApiException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("MAINTENANCE"));
    }
}

// The trial answer carries the subscription and the access but not trialUsed, which is why a
// second request has to follow.
TEST_F(SubscriptionServiceTest, TheTrialPostsWithoutABodyThenReadsTheAccount)
{
    backend.onJson("POST", "/api/subscriptions/trial", 200,
                   R"({"subscription":{"plan":"PREMIUM","status":"TRIAL"},"access":{"isActive":true,"daysLeft":7}})");
    backend.onJson("GET", "/api/auth/me", 200, R"({"user":{"trialUsed":true}})");
    const BackendSubscriptionSnapshot snapshot = runSync(service.activateTrial());
    EXPECT_EQ(snapshot.subscription.status, QStringLiteral("TRIAL"));
    // ASSERT stops the test here, because the lines below index into the list.
    ASSERT_EQ(backend.requests().size(), 2);
    EXPECT_EQ(backend.requests()[0].path, QStringLiteral("/api/subscriptions/trial"));
    EXPECT_TRUE(backend.requests()[0].body.isEmpty());
    EXPECT_EQ(backend.requests()[1].path, QStringLiteral("/api/auth/me"));

    // The POST still answers 200 in this second run, so an exception from activateTrial does not
    // mean that the trial was not started.
    backend.onJson("GET", "/api/auth/me", 500, "{}");
    EXPECT_THROW(runSync(service.activateTrial()), BackendApiException);
}

} // namespace
} // namespace tovra
