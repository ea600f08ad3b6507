#pragma once

#include "features/splash/presentation/splash_screen.h"

#include <QCoro/QCoroTask>

#include <functional>

class QWidget;

namespace tovra {

class Engine;
class ScreenInfo;
class WindowControl;
class WindowsDesktopLifecycle;

// What start-up works on; unset members take the installed platform services,
// the process-wide lifecycle bridge, the settings-file repair and a new root
// mounted into the current engine's view.
struct AppStartupServices {
    WindowControl *window = nullptr;
    ScreenInfo *screens = nullptr;
    WindowsDesktopLifecycle *lifecycle = nullptr;
    std::function<void()> repairSettings;
    // Builds and mounts the root view.
    std::function<void()> mountRoot;
};

// The application's start-up: settings-file repair (failures ignored), window
// control, the lifecycle bridge, the first pass of window options (which starts
// the second without waiting), then the root. A window or screen failure ends it
// before the root is mounted.
QCoro::Task<void> startApplication(AppStartupServices services = {});

// The sequence above with `services.mountRoot` set (std::invalid_argument
// otherwise), for an entry point that brings a root of its own.
QCoro::Task<void> runStartSequence(AppStartupServices services);

// Sets the root `makeRoot` builds into the engine view, with the reports below.
void mountRootView(Engine &engine, const std::function<QWidget *()> &makeRoot);

// Mounts `VpnClientApp` (on the splash screen) into the engine view; with TOVRA_REPORT_FIRST_FRAME=1 in
// the environment it prints "tovra: first frame" once the root has been drawn; with
// TOVRA_WINDOW_SNAPSHOT it writes snapshots of the window (window_snapshot.h).
void mountApplicationRoot(Engine &engine);

// The whole application at once, for a program that links it (the tests and the
// development client): installs the production platform services on the engine
// view's window, wires the application's services and starts it without waiting.
// Answers 0, or 1 without an engine.
int runApplicationEntryPoint(Engine *engine);

// The body of the application library's entry point: the same, but only what the
// first frame draws is in that library; the rest (the screens after the splash and
// what they stand on: Qt Network, the backend, the session store) is a second
// module, loaded on the first question the splash screen asks, after that frame.
int runFirstModuleEntryPoint(Engine *engine);

// The second module's part: wires the application's services, registers (and, the
// root being up, starts) its root hooks, and answers the splash screen's routing.
void startApplicationScreens(SplashScreen::Routing &routing);

} // namespace tovra
