/*
 * Starts the application for a program that links everything, and gives the second module its
 * services and routing. Both paths wire services and register the updater hook; the full entry
 * point also installs the platform services and launches the start sequence.
 */
#include "app/app_startup.h"

#include "app/app_wiring.h"
#include "app/vpn_client_app.h"
#include "engine/async/detach.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "features/splash/presentation/splash_screen.h"
#include "platform/platform_services.h"
#include "platform/real_platform.h"

#include <QLoggingCategory>

namespace tovra {

Q_DECLARE_LOGGING_CATEGORY(lcStartup)

QCoro::Task<void> startApplication(AppStartupServices services)
{
    // A caller's own mountRoot is kept; the default looks the engine up when mounting, not now.
    if (!services.mountRoot) {
        services.mountRoot = [] {
            if (Engine::current()) {
                mountApplicationRoot(*Engine::current());
            }
        };
    }
    co_await runStartSequence(std::move(services));
}

void mountApplicationRoot(Engine &engine)
{
    mountRootView(engine, [] { return new VpnClientApp(nullptr, [] { return new SplashScreen(SplashScreen::Routing{}); }); });
}

void startApplicationScreens(SplashScreen::Routing &routing)
{
    wireApplicationServices();
    registerAppUpdaterRootHook();
    routing = SplashScreen::withDefaults({});
}

int runApplicationEntryPoint(Engine *engine)
{
    if (!engine || !engine->view()) {
        qCWarning(lcStartup) << "the application was started without an engine view";
        return 1;
    }
    // Must come before the start-up, since runStartSequence takes its default window and screens
    // from the installed services.
    installPlatformServices(createRealPlatformServices(engine->view()->window()));
    wireApplicationServices();
    registerAppUpdaterRootHook();
    detach(startApplication(), QStringLiteral("application start-up"));
    return 0;
}

} // namespace tovra
