/*
 * Connects services of different layers at start: the backend session, the updater and the live
 * updates each receive an object or a callback from elsewhere. The two helpers in the unnamed
 * namespace are handed over as function pointers, not called here. The updater's start and stop
 * are tied to the application root through a named hook.
 */
#include "app/app_wiring.h"

#include "app/app_root_hooks.h"
#include "core/api/backend_session.h"
#include "core/updates/app_updater.h"
#include "engine/engine.h"
#include "features/auth/data/auth_local_session.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/subscription/data/local_access_state.h"
#include "shared/window/windows_desktop_lifecycle.h"

namespace tovra {

namespace {

BinaryMessenger *engineMessenger()
{
    // Looked up on each call, with null while there is no engine, so the wiring itself needs no
    // running engine.
    Engine *engine = Engine::current();
    return engine ? engine->messenger() : nullptr;
}

QCoro::Task<bool> requestApplicationExit()
{
    WindowsDesktopLifecycle &lifecycle = WindowsDesktopLifecycle::instance();
    co_await lifecycle.requestExit();
    // Read only after the request has finished: true means that an exit is under way.
    co_return lifecycle.exitInProgress();
}

} // namespace

void wireApplicationServices()
{
    installBackendSession(&AuthLocalSession::backendSession());
    AppUpdater::setInstanceOptions([] {
        AppUpdaterOptions options;
        options.native = std::make_unique<NativeAppUpdate>(&engineMessenger);
        options.closeApplication = &requestApplicationExit;
        return options;
    });
    // Every live-update answer refreshes the plan and trial rights before the listeners hear of it.
    AccountLiveUpdates::instance().setRefreshAccess([] { return LocalAccessState::instance().refreshAfterMutation(); });
}

void registerAppUpdaterRootHook()
{
    // The updater's instance is fetched inside the callbacks, so registering the hook does not
    // touch it.
    AppRootHooks::instance().add(AppRootHooks::Hook{QStringLiteral("app updater"), [] { AppUpdater::instance().start(); },
                                                    [] { AppUpdater::instance().stop(); }});
}

} // namespace tovra
