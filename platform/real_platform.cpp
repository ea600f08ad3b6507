/*
 * Builds the desktop implementations of the platform services and hands them out as plain
 * pointers. Parts holds them as members, choosing protected storage and toasts by operating
 * system, and RealPlatform owns the Parts. The tray functions at the end are the fallback used by
 * the D-Bus notifier. Normal use goes through createRealPlatformServices(), which keeps one
 * RealPlatform for the process.
 */
#include "platform/real_platform.h"

#include "platform/caching_protected_storage.h"
#include "platform/dbus_toast_notifier.h"
#include "platform/dpapi_protected_storage.h"
#include "platform/desktop_url_launcher.h"
#include "platform/json_file_settings_store.h"
#include "platform/logging_toast_notifier.h"
#include "platform/open_ssl_secure_random.h"
#include "platform/qt_clipboard.h"
#include "platform/qt_file_picker.h"
#include "platform/qt_keychain_protected_storage.h"
#include "platform/qt_process_runner.h"
#include "platform/qt_screen_info.h"
#include "platform/qt_window_control.h"
#include "platform/system_environment.h"

#include <QDebug>
#include <QDir>
#include <QPointer>
#include <QSystemTrayIcon>

namespace tovra {

// Members are built in the order declared, whatever the constructor's list says. `environment`
// must stay ahead of `settings` and `protectedStorage`, which ask it for their folder, and
// `hostWindow` ahead of `toasts`, whose callback copies it.
struct RealPlatform::Parts {
    explicit Parts(QWidget *window)
        : settings(environment.applicationSupportDirectory() + QDir::separator()
                   + QString::fromLatin1(JsonFileSettingsStore::settingsFileName))
        , windowControl(window)
        , filePicker(window)
        , hostWindow(window)
    {
    }

    SystemEnvironment environment;
    JsonFileSettingsStore settings;
#ifdef Q_OS_WIN
    CachingProtectedStorage protectedStorage{std::make_unique<DpapiProtectedStorage>(
        environment.applicationSupportDirectory() + QStringLiteral("/protected"))};
#else
    CachingProtectedStorage protectedStorage{std::make_unique<QtKeychainProtectedStorage>()};
#endif
    QtProcessRunner processes;
    QtWindowControl windowControl;
    QtScreenInfo screenInfo;
    DesktopUrlLauncher urlLauncher;
    QtFilePicker filePicker;
    QtClipboard clipboard;
    QPointer<QWidget> hostWindow;
#ifdef Q_OS_LINUX
    // Without a notification service a toast becomes the tray icon's message; with
    // no tray either it is logged, by its title only (the body may hold account details).
    DBusToastNotifier toasts{[] { return QDBusConnection::sessionBus(); },
                             [window = hostWindow](const QString &title, const QString &body) {
                                 // The captured QPointer turns null once the window is deleted;
                                 // hostTrayIcon() then finds nothing and the toast is logged.
                                 if (!showToastAsTrayMessage(window.data(), title, body)) {
                                     qDebug() << "toast not shown, no notification service or tray:" << title;
                                 }
                             }};
#else
    LoggingToastNotifier toasts;
#endif
    OpenSslSecureRandom random;
};

RealPlatform::RealPlatform(QWidget *window)
    : _parts(std::make_unique<Parts>(window))
{
}

// Defined here because deleting Parts needs its complete type, which the header only declares.
RealPlatform::~RealPlatform() = default;

// The pointers are borrowed: they stay valid only as long as this RealPlatform.
PlatformServices RealPlatform::services() const
{
    PlatformServices out;
    out.settings = &_parts->settings;
    out.protectedStorage = &_parts->protectedStorage;
    out.processes = &_parts->processes;
    out.windowControl = &_parts->windowControl;
    out.screenInfo = &_parts->screenInfo;
    out.urlLauncher = &_parts->urlLauncher;
    out.filePicker = &_parts->filePicker;
    out.clipboard = &_parts->clipboard;
    out.toasts = &_parts->toasts;
    out.random = &_parts->random;
    out.environment = &_parts->environment;
    return out;
}

QSystemTrayIcon *hostTrayIcon(const QWidget *window)
{
    if (!window) {
        return nullptr;
    }
    // Searches nested children too and takes the first visible icon; a hidden one could not carry
    // a message.
    for (QSystemTrayIcon *icon : window->findChildren<QSystemTrayIcon *>()) {
        if (icon->isVisible()) {
            return icon;
        }
    }
    return nullptr;
}

bool showToastAsTrayMessage(const QWidget *window, const QString &title, const QString &body)
{
    QSystemTrayIcon *icon = hostTrayIcon(window);
    if (!icon) {
        return false;
    }
    icon->showMessage(title, body, QSystemTrayIcon::Information);
    return true;
}

// Only the first successful call uses `window`; later calls ignore theirs. If construction throws,
// the static stays unset and the next call tries again.
PlatformServices createRealPlatformServices(QWidget *window)
{
    // Lives until the process ends: the services are reached from anywhere.
    static RealPlatform *platform = new RealPlatform(window);
    return platform->services();
}

} // namespace tovra
