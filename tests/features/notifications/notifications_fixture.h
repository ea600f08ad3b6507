#pragma once

// The fake backend on loopback, the manual clock, fake platform services and a
// signed-in session, for the live updates, the inbox and the alerts.

#include "core/api/backend_http_client.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace tovra {

class NotificationsTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        Scheduler::setInstance(&scheduler);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        runSync(LocalSettingsState::instance().ensureLoaded());
        (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    }
    void TearDown() override
    {
        // Requests still open end now, while the clock their time-outs run on exists.
        backend.closeAllConnections();
        settle(30);
        pumpFor(5);
    }

    void signIn(const QString &userId = QStringLiteral("u1"), const QString &token = QStringLiteral("A1"))
    {
        runSync(AuthLocalSession::setBackendSession(token, QStringLiteral("R1"), userId, QStringLiteral("d1"),
                                                    userId + QStringLiteral("@example.com"), userId,
                                                    AuthLocalSession::sessionGeneration()));
    }
    void signOut() { runSync(AuthLocalSession::clear()); }

    // Event-loop turns and due virtual-time posts until `done`; the real-time cap
    // only keeps a broken test from hanging (loopback replies take real turns).
    bool pumpUntil(const std::function<bool()> &done)
    {
        if (!pumpEventsUntil(scheduler, done, /*flushDeletes=*/false)) {
            return false;
        }
        settle();
        return true;
    }
    // A few turns, then until every exchange the backend does not hold has ended, so
    // that replies on the wire arrive and their continuations run.
    void settle(int turns = 20)
    {
        pumpEventTurns(scheduler, turns, /*flushDeletes=*/false);
        backend.letExchangesEnd(scheduler);
    }
    void pumpFor(int turns) { pumpEventTurns(scheduler, turns); }
    void advance(int ms)
    {
        backend.letExchangesEnd(scheduler);
        scheduler.advance(Milliseconds(ms));
        settle(3);
    }
    int requestsTo(const QByteArray &method, const QString &path) const
    {
        return int(backend.requestsTo(method, path).size());
    }

    // One clock for the whole run: a reply that arrives only after its test ended
    // (a loaded machine) still finds the clock its time-outs were set on.
    static ManualScheduler &sharedScheduler()
    {
        static ManualScheduler *clock = new ManualScheduler;
        return *clock;
    }

    FakePlatform platform;
    FakeBackend backend;
    ManualScheduler &scheduler = sharedScheduler();
    ProcessWideStateGuard processWide;
};

} // namespace tovra
