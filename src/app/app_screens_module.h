#pragma once

#include "features/splash/presentation/splash_screen.h"

#include <QString>

namespace tovra {

// The application's second module: the screens after the splash and what they
// stand on, beside the first in the data folder.
inline constexpr char kScreensEntryPointName[] = "tovra_app_screens_main";
using ScreensEntryPoint = void (*)(SplashScreen::Routing *routing);

// "app_screens.dll" on Windows, "app_screens.so" elsewhere.
QString screensModuleFileName();

// The splash screen's routing through the second module: the first question loads
// it (once) and calls its entry point, which answers the routing. A module that
// cannot be loaded, or lacks the entry point, fails that question with a
// std::runtime_error that names the file; the next question tries again.
SplashScreen::Routing screensModuleRouting();

} // namespace tovra
