/*
 * Runs the wired services against a fake backend to check the order of two things: asking for the
 * plan rights and telling the listeners. The fixture points the HTTP client and the scheduler at
 * fakes; the test stores a session, wires the services and starts the live updates. Time moves
 * only by hand while the requests are real, so the test has to alternate between the two.
 */
#include "app/app_wiring.h"

#include "core/api/backend_http_client.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/notifications/data/account_live_updates.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

class AppWiringTest : public ::testing::Test {
protected:
    AppWiringTest()
    {
        Scheduler::setInstance(&scheduler);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
    }
    ~AppWiringTest() override
    {
        // Stopped here because the members are destroyed after this body: the updates end while
        // the backend and the scheduler still exist.
        AccountLiveUpdates::instance().stop();
        backend.closeAllConnections();
    }

    FakePlatform platform;
    FakeBackend backend;
    ManualScheduler scheduler;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

// After the wiring, each answer of the change feed has the plan rights asked for
// again before the listeners hear of it.
TEST_F(AppWiringTest, LiveUpdatesRefreshThePlanRightsAfterEachAnswer)
{
    runSync(AuthLocalSession::setBackendSession(QStringLiteral("A1"), QStringLiteral("R1"), QStringLiteral("u1"),
                                                QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                QStringLiteral("Ann"), AuthLocalSession::sessionGeneration()));
    backend.onJson("GET", "/api/notifications/changes", 200, R"({"revision":"r1"})");
    backend.onJson("GET", "/api/subscriptions/me", 200,
                   R"({"subscription":{"id":"s","plan":"PREMIUM","status":"ACTIVE"},"access":{"isActive":true,"daysLeft":5}})");
    backend.onJson("GET", "/api/auth/me", 200, R"({"user":{"id":"u1","email":"ann@example.com","trialUsed":true}})");
    wireApplicationServices();

    int notified = 0;
    // Stays at -1 if no notice comes, which fails the last check just as 0 would.
    int refreshesBeforeFirstNotice = -1;
    QObject context;
    AccountLiveUpdates::instance().addListener(&context, [&] {
        // Only the first notice takes the count. Stopping from inside the listener ends the feed,
        // so exactly one notice is expected.
        if (notified++ == 0) {
            refreshesBeforeFirstNotice = int(backend.requestsTo("GET", "/api/subscriptions/me").size());
            AccountLiveUpdates::instance().stop();
        }
    });
    AccountLiveUpdates::instance().start();
    ASSERT_TRUE(backend.waitForRequests(2));
    // Each round runs the work that is due and then waits briefly for one more request. The limit
    // of 200 rounds makes a missing notice fail the test instead of hanging it.
    for (int i = 0; i < 200 && notified == 0; ++i) {
        scheduler.runDue();
        backend.waitForRequests(int(backend.requests().size()) + 1, 20);
    }
    EXPECT_EQ(notified, 1);
    EXPECT_GE(refreshesBeforeFirstNotice, 1);
}

} // namespace
} // namespace tovra
