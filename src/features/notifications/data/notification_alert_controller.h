#pragma once

#include "engine/async/scheduler.h"
#include "features/notifications/data/notification_inbox.h"
#include "platform/desktop_services.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace tovra {

class AccountLiveUpdates;
class LocalSettingsState;

// The items that deserve a toast: none while toasts are off or before the user
// has a seen baseline; otherwise those unread and never considered before.
QList<ImportantNotification> freshImportantAlerts(bool toastsEnabled, bool hasSeenBaseline,
                                                  const QList<ImportantNotification> &items,
                                                  const QStringList &seenIds);

struct ToastContent {
    QString title;
    QString body;
    bool operator==(const ToastContent &) const = default;
};

// Turns fresh items into one desktop toast through the platform's notifier.
class NativeNotificationAlerts {
public:
    static constexpr const char *kAppName = "Tovra";
    // Under these the installed application is registered with Windows.
    static constexpr const char *kAppUserModelId = "Tovra.Desktop";
    static constexpr const char *kActivatorId = "{6F1C0C3E-2B7A-4D59-9A8E-3C1D5B7E4F21}";
    static constexpr int kNotificationId = 101;

    // `imageUri`: the file URI of the toast's avatar image.
    NativeNotificationAlerts(ToastNotifier &toasts, QString imageUri);
    ~NativeNotificationAlerts();

    // Failures of the notifier reach the caller.
    QCoro::Task<void> initialize(std::function<void()> onOpen, bool requestPermission = true);
    QCoro::Task<void> show(QList<ImportantNotification> items);
    bool isInitialized() const { return _initialized; }

    // Title and body for `items` (one or more) in the current language.
    static ToastContent contentFor(const QList<ImportantNotification> &items);
    // The file URI of data/app_assets/images/tovra_notification_avatar.png beside `executablePath`.
    static QString avatarUri(const QString &executablePath);

private:
    ToastNotifier &_toasts;
    QString _imageUri;
    bool _initialized = false;
    std::unique_ptr<QObject> _context;
};

struct NotificationAlertControllerOptions {
    NotificationInboxOptions inbox;
    // Defaults: the installed toast notifier and settings store, the process-wide
    // settings state and live updates, the avatar beside the running executable.
    ToastNotifier *toasts = nullptr;
    SettingsStore *settings = nullptr;
    LocalSettingsState *localSettings = nullptr;
    AccountLiveUpdates *liveUpdates = nullptr;
    std::optional<QString> imageUri;
};

// Raises a desktop toast when an important notification arrives that the user has
// neither read nor been alerted to. Polls every 30 s, after every live update and
// after every settings change. Owns the inbox the bell and the screen read.
class NotificationAlertController {
public:
    static constexpr Milliseconds kPollInterval{30000};
    static constexpr int kSeenSetLimit = 200;
    static QString seenSetKey(const QString &userId) { return QStringLiteral("notifications.seen.v1.") + userId; }

    explicit NotificationAlertController(NotificationAlertControllerOptions options = {});
    ~NotificationAlertController();
    NotificationAlertController(const NotificationAlertController &) = delete;
    NotificationAlertController &operator=(const NotificationAlertController &) = delete;

    // `onOpen` opens the notifications screen (a tap on a toast, or a start by one).
    QCoro::Task<void> start(std::function<void()> onOpen);
    void dispose();

    NotificationInbox &inbox() { return *_inbox; }
    bool isNativeReady() const { return _nativeReady; }
    bool isPolling() const { return _polling; }

private:
    void _settingsChanged();
    void _startPoll();
    QCoro::Task<void> _poll();
    QCoro::Task<void> _pollSteps();
    void _openIfAlive();
    std::function<void()> _openOnTap(std::shared_ptr<bool> alive);

    LocalSettingsState &_localSettings;
    AccountLiveUpdates &_liveUpdates;
    SettingsStore *_settingsStore;
    std::function<QCoro::Task<std::optional<QString>>()> _currentUserId;
    std::function<QCoro::Task<bool>()> _isAuthorized;
    NativeNotificationAlerts _alerts;
    std::unique_ptr<NotificationInbox> _inbox;
    Timer _timer;
    bool _polling = false;
    bool _disposed = false;
    bool _nativeReady = false;
    std::function<void()> _onOpen;
    std::unique_ptr<QObject> _listening;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tovra
