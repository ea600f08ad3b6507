#pragma once

#include "platform/desktop_services.h"
#include "platform/process_runner.h"
#include "platform/protected_storage.h"
#include "platform/screen_info.h"
#include "platform/settings_store.h"

namespace tovra {

// Declared only: its colours stand on Qt Gui, which the widget-free layer that
// reaches these services never includes. Drivers of the window include
// "platform/window_control.h" themselves.
class WindowControl;

// The operating-system services the application reaches. Production installs the
// real implementations once at start; tests install fakes (tests/support).
// Pointers are not owned.
struct PlatformServices {
    SettingsStore *settings = nullptr;
    ProtectedStorage *protectedStorage = nullptr;
    ProcessRunner *processes = nullptr;
    WindowControl *windowControl = nullptr;
    ScreenInfo *screenInfo = nullptr;
    UrlLauncher *urlLauncher = nullptr;
    FilePicker *filePicker = nullptr;
    Clipboard *clipboard = nullptr;
    ToastNotifier *toasts = nullptr;
    SecureRandom *random = nullptr;
    Environment *environment = nullptr;
};

// The installed services; throws std::logic_error naming the service when the
// one asked for was never installed.
PlatformServices &platformServices();
void installPlatformServices(const PlatformServices &services);

SettingsStore &settingsStore();
ProtectedStorage &protectedStorage();
ProcessRunner &processRunner();
WindowControl &windowControl();
ScreenInfo &screenInfo();
UrlLauncher &urlLauncher();
FilePicker &filePicker();
Clipboard &clipboard();
ToastNotifier &toastNotifier();
SecureRandom &secureRandom();
Environment &environment();

} // namespace tovra
