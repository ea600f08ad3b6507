#pragma once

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

// Mounts `VpnClientApp` into the engine view; with TOVRA_REPORT_FIRST_FRAME=1 in
// the environment it prints "tovra: first frame" once the root has been drawn; with
// TOVRA_WINDOW_SNAPSHOT it writes snapshots of the window (window_snapshot.h).
void mountApplicationRoot(Engine &engine);

// The body of the library's entry point: installs the production platform
// services on the engine view's window and starts the application without
// waiting. Answers 0, or 1 without an engine.
int runApplicationEntryPoint(Engine *engine);

} // namespace tovra
