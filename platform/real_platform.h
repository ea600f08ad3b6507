#pragma once

#include "platform/platform_services.h"

#include <memory>

class QString;
class QSystemTrayIcon;
class QWidget;

namespace tovra {

// The production services, owned together. `window` is the host's top-level
// window (the engine view's window), driven by window control and used as the
// file dialog's parent. The settings file is "preferences.json" in the
// environment's application-support folder.
class RealPlatform {
public:
    explicit RealPlatform(QWidget *window);
    ~RealPlatform();
    RealPlatform(const RealPlatform &) = delete;
    RealPlatform &operator=(const RealPlatform &) = delete;

    PlatformServices services() const;

private:
    struct Parts;
    std::unique_ptr<Parts> _parts;
};

// The host's tray icon among the children of `window` (the host window), when it
// is shown in the notification area.
QSystemTrayIcon *hostTrayIcon(const QWidget *window);
// Shows a toast that no desktop notification service took as the tray icon's
// message (plain text). False when there is no shown tray icon to carry it.
bool showToastAsTrayMessage(const QWidget *window, const QString &title, const QString &body);

// Builds the production services once for the whole process (later calls answer
// the same services) and returns them, ready for installPlatformServices.
PlatformServices createRealPlatformServices(QWidget *window);

} // namespace tovra
