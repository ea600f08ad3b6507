// The entry point of the application library, which holds only what the first
// frame draws; the screens after the splash come from the second module.
#include "app/app_screens_module.h"
#include "app/app_startup.h"
#include "app/vpn_client_app.h"
#include "engine/async/detach.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "platform/platform_services.h"
#include "platform/real_platform.h"

#include <QLoggingCategory>

namespace tovra {

Q_DECLARE_LOGGING_CATEGORY(lcStartup)

int runFirstModuleEntryPoint(Engine *engine)
{
    if (!engine || !engine->view()) {
        qCWarning(lcStartup) << "the application was started without an engine view";
        return 1;
    }
    installPlatformServices(createRealPlatformServices(engine->view()->window()));
    AppStartupServices services;
    services.mountRoot = [] {
        if (Engine *current = Engine::current()) {
            mountRootView(*current, [] {
                return new VpnClientApp(nullptr, [] {
                    return new SplashScreen(SplashScreen::CompleteRouting{screensModuleRouting()});
                });
            });
        }
    };
    detach(runStartSequence(std::move(services)), QStringLiteral("application start-up"));
    return 0;
}

} // namespace tovra
