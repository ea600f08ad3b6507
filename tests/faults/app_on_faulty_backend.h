#pragma once

// The real application start-up in the real host window, offscreen, against the
// development backend with its fault switch. Platform services are the fakes (the
// protected storage has no keychain here), the settings a real file; time is
// virtual and moves while the test pumps.

#include "app/app_startup.h"
#include "app/app_wiring.h"
#include "core/api/backend_http_client.h"
#include "engine/async/detach.h"
#include "engine/async/run_sync.h"
#include "engine/engine_view.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "platform/json_file_settings_store.h"
#include "runner/host_window.h"
#include "tests/faults/fault_rig.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovra::faults {

// The library's entry point without its production services: the test installed its own.
inline int applicationOnInstalledServices(Engine *engine, int, const char *const *)
{
    if (!engine || !engine->view()) {
        return 1;
    }
    wireApplicationServices();
    registerAppUpdaterRootHook();
    detach(startApplication(), QStringLiteral("application start-up"));
    return 0;
}

class AppOnFaultyBackend : public ::testing::Test {
protected:
    static constexpr const char *kEmail = "demo@tovra.test";
    static constexpr const char *kPassword = "demo-password-1";

    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(backend.start(error)) << error.toStdString();
        platform.setSettingsStore(&settings);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
    }
    void TearDown() override
    {
        window.reset();
        // Calls still held by the backend end while their client's services live.
        backend.stop();
        pumpFor(20, &clock);
        closeApp();
        settleClock(clock);
    }

    // Signs in through the services, as an earlier run of the client did.
    void signInEarlier()
    {
        BackendAuthService auth;
        runSync(auth.login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
        ASSERT_TRUE(signedIn());
    }
    // The stored access token is one the backend no longer takes, so the next call refreshes.
    void expireAccessToken()
    {
        platform.protectedStorage.entries.insert(QString::fromLatin1(AuthLocalSession::kAccessTokenKey),
                                                 QStringLiteral("dev_access_expired"));
    }
    void openApp()
    {
        Scheduler::setInstance(&clock);
        window = std::make_unique<HostWindow>(EngineProject::fromDataFolder(home.path()), &applicationOnInstalledServices);
        window->setTrayAvailabilityProbe([] { return true; });
        ASSERT_TRUE(window->build(QStringLiteral("Tovra"), QPoint(0, 0), QSize(390, 860)));
    }
    // Closes the window and puts the process-wide objects back, keeping what is stored.
    void closeApp()
    {
        window.reset();
        pumpFor(5);
        ProcessWideStateGuard::resetAll();
        platform.setSettingsStore(&settings);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
    }

    QWidget *screen(const char *name) const
    {
        return window ? window->findChild<QWidget *>(QString::fromLatin1(name)) : nullptr;
    }
    // The splash has routed to one of its two screens.
    bool routed() const { return screen("mainShellScreen") || screen("authScreen"); }
    bool pumpUntil(const std::function<bool()> &done) { return faults::pumpUntil(done, &clock); }

    bool signedIn()
    {
        return platform.protectedStorage.entries.contains(QString::fromLatin1(AuthLocalSession::kRefreshTokenKey))
            && settings.getString(QString::fromLatin1(AuthLocalSession::kUserIdKey)).has_value();
    }

    TempDir home;
    FakePlatform platform{home.path()};
    JsonFileSettingsStore settings{home.filePath(QStringLiteral("preferences.json"))};
    ManualScheduler &clock = lastingClock();
    FaultyDevBackend backend;
    ProcessWideStateGuard guard;
    std::unique_ptr<HostWindow> window;
};

} // namespace tovra::faults
