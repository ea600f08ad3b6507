/*
 * Creates the plugins that serve the user interface and registers them under fixed names.
 * uiPluginNames() is the single source of those names, and registerUiPlugins() picks them by
 * position.
 */
#include "runner/ui_plugins.h"

#include "engine/plugin_registrar.h"
#include "platform/desktop_url_launcher.h"
#include "platform/qt_keychain_protected_storage.h"
#include "platform/qt_screen_info.h"
#include "platform/qt_window_control.h"

namespace tovra {

QStringList uiPluginNames()
{
    // The order matters: inserting or moving a name here would register the plugins under the
    // wrong names.
    return {QStringLiteral("protected_storage"), QStringLiteral("screen_info"), QStringLiteral("url_launcher"),
            QStringLiteral("window_control")};
}

void registerUiPlugins(PluginRegistrar &registrar, QWidget *window)
{
    const QStringList names = uiPluginNames();
    registrar.registerPlugin(names[0], new ServicePlugin<ProtectedStorage>(std::make_unique<QtKeychainProtectedStorage>()));
    registrar.registerPlugin(names[1], new ServicePlugin<ScreenInfo>(std::make_unique<QtScreenInfo>()));
    registrar.registerPlugin(names[2], new ServicePlugin<UrlLauncher>(std::make_unique<DesktopUrlLauncher>()));
    // This one alone works on the given window.
    registrar.registerPlugin(names[3], new QtWindowControl(window));
}

} // namespace tovra
