/*
 * Runs the real session, settings, access and controller objects against fakes, so a test changes
 * the world at its edges and reads the outcome from the tab. SetUp() installs the virtual
 * scheduler and the loopback backend, signs in and loads the settings. setRights() changes only
 * what the backend will answer; the rights held in memory follow at the next access refresh.
 * makeController() builds over the fake now in `service`, and driveTo() needs that controller to
 * exist. Teardown ends the controller before the process-wide objects are reset.
 */
#pragma once

// The home tab's world: a signed-in user whose rights the fake backend reports, the
// shell's controller over the scripted VPN service and catalogue, the settings, and
// the virtual clock. Loopback replies take real event-loop turns; time does not.

#include "core/api/backend_http_client.h"
#include "core/vpn/vpn_controller.h"
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/home/data/home_screen_state.h"
#include "features/settings/data/local_settings_state.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "features/subscription/data/local_access_state.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_vpn_service.h"
#include "tests/support/process_wide_state_guard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tovra {

using Json = nlohmann::ordered_json;
using S = VpnConnectionStatus;

// What the backend says about the user's rights.
enum class Rights { trialOffered, trialUsed, trialActive, premium, family, premiumTrialOffered, unreachable };

// The plan, its status and the access part are independent here, and nothing checks that they
// agree: "PREMIUM", "TRIAL", true, 5 describes a running trial with five days left.
inline Json subscriptionAnswer(const char *plan, const char *status, bool isActive, int daysLeft)
{
    return {{"subscription", {{"id", "sub_1"}, {"plan", plan}, {"status", status}}},
            {"access", {{"isActive", isActive}, {"daysLeft", daysLeft}}}};
}

// The trial flag travels with the account, not with the subscription, so one right needs two
// replies. False beside an active PREMIUM plan is what makes premiumTrialOffered.
inline Json accountAnswer(bool trialUsed)
{
    return {{"user", {{"id", "u1"}, {"email", "ann@example.com"}, {"trialUsed", trialUsed}}}};
}

class HomeTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        Scheduler::setInstance(&scheduler);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        // The user id and the address are those accountAnswer() reports, so the account reply
        // matches the signed-in session.
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A0"), QStringLiteral("R0"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
        // The settings are loaded before the language is set, and English is pinned because the
        // tests compare literal texts.
        runSync(LocalSettingsState::instance().ensureLoaded());
        setLanguage(LocalLanguage::english);
        runSync(split.ensureLoaded());
        // A test that puts another fake into `service` has to set the clock again, since the new
        // object starts without this one.
        service->clock = &scheduler;
        servers->servers = {FakeServersRepository::server(QStringLiteral("node_de_1"), QStringLiteral("Германия")),
                            FakeServersRepository::server(QStringLiteral("node_nl_1"), QStringLiteral("Нидерланды"))};
        setRights(Rights::premium);
    }

    void TearDown() override
    {
        if (controller) {
            disposeController();
        }
        processWide.resetAll();
    }

    // Disposes the controller and lets its shutdown end: a connect or status read the
    // fake still holds is let go (cancelled), as the real tunnel's own time-outs would,
    // so that no operation is left suspended when the case ends.
    void disposeController()
    {
        // Disposing first means that the released operations resume into a controller already
        // shutting down. The pointer stays set afterwards, so makeController() may dispose the
        // same controller a second time.
        controller->dispose();
        service->cancelPendingConnect();
        service->statusGate.open();
        pumpFor(5);
    }

    std::shared_ptr<VpnController> makeController()
    {
        if (controller) {
            disposeController();
        }
        const VpnControllerOptions options = fakeVpnControllerOptions(scheduler, platform.settings, servers, split, network);
        // The controller is given the fake that `service` points to now. Assigning another one
        // later reaches only the next controller.
        controller = std::make_shared<VpnController>(service, options);
        return controller;
    }

    void setRights(Rights rights)
    {
        switch (rights) {
        case Rights::trialOffered:
            answer(accountAnswer(false), subscriptionAnswer("NONE", "NONE", false, 0));
            break;
        case Rights::trialUsed:
            answer(accountAnswer(true), subscriptionAnswer("NONE", "NONE", false, 0));
            break;
        case Rights::trialActive:
            answer(accountAnswer(true), subscriptionAnswer("PREMIUM", "TRIAL", true, 5));
            break;
        case Rights::premium:
            answer(accountAnswer(true), subscriptionAnswer("PREMIUM", "ACTIVE", true, 20));
            break;
        case Rights::family:
            answer(accountAnswer(true), subscriptionAnswer("FAMILY", "ACTIVE", true, 12));
            break;
        case Rights::premiumTrialOffered:
            answer(accountAnswer(false), subscriptionAnswer("PREMIUM", "ACTIVE", true, 20));
            break;
        case Rights::unreachable:
            // Only the subscription route fails; the account route keeps the answer set before,
            // which is at least the premium one from SetUp().
            backend.onJson("GET", "/api/subscriptions/me", 503, Json{{"code", "SERVICE_UNAVAILABLE"}});
            break;
        }
    }
    void answer(const Json &account, const Json &subscription)
    {
        // Both routes change together, so no case mixes the account of one right with the
        // subscription of another.
        backend.onJson("GET", "/api/auth/me", 200, account);
        backend.onJson("GET", "/api/subscriptions/me", 200, subscription);
    }
    int subscriptionReads() const { return backend.callCount("GET", "/api/subscriptions/me"); }

    LocalAccessState &access() { return LocalAccessState::instance(); }
    LocalSettingsState &settings() { return LocalSettingsState::instance(); }
    void setLanguage(LocalLanguage language) { (void)runSync(settings().setLanguage(language)); }

    // The filter matches anywhere in an entry, so the trailing space keeps a bare "disconnect"
    // from being counted as a connect.
    int connects() const { return int(service->calls.filter(QStringLiteral("connect ")).size()); }

    // Event-loop turns and due virtual-time work until `done`. The real-time cap only
    // keeps a broken test from hanging (loopback replies take real turns).
    bool pumpUntil(const std::function<bool()> &done)
    {
        // False means that the condition was not met within the cap, so callers have to check the
        // result. On success two more turns run what the last step queued.
        if (!pumpEventsUntil(scheduler, done)) {
            return false;
        }
        pumpFor(2);
        return true;
    }
    void pumpFor(int turns) { pumpEventTurns(scheduler, turns); }
    void advance(int ms)
    {
        // Exchanges under way end before the clock jumps; otherwise the jump could fire timers
        // while a reply still waits for its real turns.
        backend.letExchangesEnd(scheduler);
        scheduler.advance(Milliseconds(ms));
        pumpFor(2);
    }

    // Brings the controller to `status` through the scripted service.
    void driveTo(S status, bool recovering = false)
    {
        // The ASSERTs below leave only this function, and the calling test goes on after a
        // failure.
        const QStringList dns;
        const QString vless = QStringLiteral("VLESS_REALITY");
        if (recovering) {
            detach(controller->connect(dns, vless), QStringLiteral("test connect"));
            pumpFor(3);
            // Held only after the first connect is through. The reported drop then starts a new
            // attempt that cannot finish, which keeps the controller recovering; `status` is not
            // used on this path.
            service->holdConnects = true;
            service->report(S::disconnected);
            advance(VpnController::kContradictionRecheck.count());
            ASSERT_TRUE(controller->isRecovering());
            return;
        }
        switch (status) {
        case S::disconnected:
            return;
        case S::connecting:
            service->holdConnects = true;
            detach(controller->connect(dns, vless), QStringLiteral("test connect"));
            break;
        case S::connected:
            detach(controller->connect(dns, vless), QStringLiteral("test connect"));
            break;
        case S::disconnecting:
            detach(controller->connect(dns, vless), QStringLiteral("test connect"));
            pumpFor(3);
            // Set at once; the queued disconnect has not run while nothing turns.
            detach(controller->disconnect(), QStringLiteral("test disconnect"));
            ASSERT_EQ(controller->status(), S::disconnecting);
            // Returning here skips the shared turns below, which would let the queued disconnect
            // run to its end.
            return;
        case S::error:
            service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_ENGINE_START_FAILED")}};
            detach(controller->connect(dns, vless), QStringLiteral("test connect"));
            break;
        }
        pumpFor(3);
        ASSERT_EQ(controller->status(), status);
    }

    // Members are destroyed in reverse order, so `split` goes before the platform settings it was
    // built on, and this reference to the controller before the fakes.
    FakePlatform platform;
    FakeBackend backend;
    ManualScheduler scheduler;
    SplitTunnelingState split{platform.settings, [](QString) -> QCoro::Task<bool> { co_return true; }};
    std::shared_ptr<FakeVpnService> service = std::make_shared<FakeVpnService>();
    std::shared_ptr<FakeServersRepository> servers = std::make_shared<FakeServersRepository>();
    std::shared_ptr<FakeNetworkIdentity> network = std::make_shared<FakeNetworkIdentity>();
    std::shared_ptr<VpnController> controller;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

} // namespace tovra
