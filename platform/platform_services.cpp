/*
 * Holds one process-wide table of service pointers and gives callers references to the services in
 * it. Each accessor looks at the table anew, so installing another table changes what later calls
 * return, while references taken earlier still point to the old objects. The installer must keep
 * the services alive as long as they are used.
 */
#include "platform/platform_services.h"

#include <stdexcept>

namespace tovra {

namespace {
PlatformServices g_services;

template<typename T>
T &require(T *service, const char *name)
{
    if (!service) {
        throw std::logic_error(std::string("platform service not installed: ") + name);
    }
    return *service;
}
} // namespace

PlatformServices &platformServices() { return g_services; }
// Copies the whole table: a pointer left null in the argument uninstalls that service, and its
// accessor throws from then on.
void installPlatformServices(const PlatformServices &services) { g_services = services; }

SettingsStore &settingsStore() { return require(g_services.settings, "settings"); }
ProtectedStorage &protectedStorage() { return require(g_services.protectedStorage, "protected storage"); }
ProcessRunner &processRunner() { return require(g_services.processes, "process runner"); }
WindowControl &windowControl() { return require(g_services.windowControl, "window control"); }
ScreenInfo &screenInfo() { return require(g_services.screenInfo, "screen information"); }
UrlLauncher &urlLauncher() { return require(g_services.urlLauncher, "URL launcher"); }
FilePicker &filePicker() { return require(g_services.filePicker, "file picker"); }
Clipboard &clipboard() { return require(g_services.clipboard, "clipboard"); }
ToastNotifier &toastNotifier() { return require(g_services.toasts, "toasts"); }
SecureRandom &secureRandom() { return require(g_services.random, "secure random"); }
Environment &environment() { return require(g_services.environment, "environment"); }

} // namespace tovra
