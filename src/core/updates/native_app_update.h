#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace tovra {

class BinaryMessenger;

inline constexpr char kAppUpdateChannel[] = "tovra/app_update";

struct InstalledAppVersion {
    QString version;
    qint64 build = 0;

    bool operator==(const InstalledAppVersion &) const = default;
};

// The application's end of the host channel "tovra/app_update". Host failures
// arrive as MethodChannelError (with the host's code) or MethodNotImplementedError.
class NativeAppUpdate {
public:
    using MessengerProvider = std::function<BinaryMessenger *()>;

    // Without a provider (or when it answers none) every call fails as a closed
    // channel. The application layer provides the running engine's messenger.
    explicit NativeAppUpdate(MessengerProvider messenger = nullptr);

    // "version": throws AppUpdatePlatformException "UPDATE_VERSION_UNAVAILABLE"
    // unless the reply is a map with a text "version" and an integer "build".
    QCoro::Task<InstalledAppVersion> version();
    // "installWindows" with {"path", "sha256"}; completes once the installer is ready.
    QCoro::Task<void> installWindows(QString path, QString sha256);
    // "installPermission" (the Windows host does not implement it).
    QCoro::Task<void> openInstallPermission();

private:
    MessengerProvider _messenger;
};

} // namespace tovra
