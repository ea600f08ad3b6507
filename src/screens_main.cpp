#include "app/app_screens_module.h"
#include "app/app_startup.h"

#include <type_traits>

// The entry point the application library calls once it has loaded this module,
// on the splash screen's first question.
extern "C" Q_DECL_EXPORT void tovra_app_screens_main(tovra::SplashScreen::Routing *routing)
{
    static_assert(std::is_same_v<decltype(&tovra_app_screens_main), tovra::ScreensEntryPoint>);
    tovra::startApplicationScreens(*routing);
}
