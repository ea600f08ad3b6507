#pragma once

#include "core/api/backend_client_profiles.h"
#include "engine/async/shared_task.h"
#include "engine/change_notifier.h"
#include "features/notifications/data/important_notification.h"
#include "platform/settings_store.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace tovra {

struct NotificationInboxOptions {
    // The inbox's own client; by default the inbox profile on the built-in origin.
    BackendHttpClientOptions http = backendClientOptions(BackendClientProfile::inbox);
    // Default: AuthLocalSession::getCurrentUserId and AuthLocalSession::isAuthorized.
    std::function<QCoro::Task<std::optional<QString>>()> currentUserId = nullptr;
    std::function<QCoro::Task<bool>()> isAuthorized = nullptr;
    // Default: the installed settings store.
    SettingsStore *settings = nullptr;
};

// The signed-in user's important notifications: the backend's current list, the
// ids the user has seen in the notifications screen (stored per user), the unread
// count of the bell, and the reads told to the backend.
class NotificationInbox : public ChangeNotifier {
    Q_OBJECT
public:
    static constexpr int kReadSetLimit = 200;
    static QString readSetKey(const QString &userId) { return QStringLiteral("notifications.read.v1.") + userId; }

    explicit NotificationInbox(NotificationInboxOptions options = {}, QObject *parent = nullptr);
    ~NotificationInbox() override;

    // Single flight: a refresh asked for while one runs gets that refresh's result.
    // Gives the `items` view; an empty list once disposed or for a stale user.
    QCoro::Task<QList<ImportantNotification>> refresh();
    // The list with every item read here marked read (now, UTC).
    QList<ImportantNotification> items() const;
    int unreadCount() const;
    const QStringList &locallyReadIds() const { return _locallyReadIds; }
    std::optional<QString> loadedUserId() const { return _loadedUserId; }

    // A notifications screen opened or closed; while one is open every listed item counts as seen.
    void enter() { ++_openCount; }
    void leave() { _openCount = std::max(0, _openCount - 1); }
    int openCount() const { return _openCount; }

    void dispose();
    bool isDisposed() const { return _disposed; }

private:
    QCoro::Task<QList<ImportantNotification>> _refresh();
    QCoro::Task<bool> _current(QString userId);
    QCoro::Task<void> _acknowledge(QString userId);
    QCoro::Task<void> _flushReads(QString userId, QList<ImportantNotification> list);
    void _clear();
    SettingsStore &_settings();

    std::unique_ptr<BackendHttpClient> _http;
    NotificationApiService _service;
    std::function<QCoro::Task<std::optional<QString>>()> _currentUserId;
    std::function<QCoro::Task<bool>()> _isAuthorized;
    SettingsStore *_settingsStore;

    std::optional<QString> _loadedUserId;
    QStringList _locallyReadIds;
    QList<ImportantNotification> _items;
    SharedTask<QList<ImportantNotification>> _inFlight;
    int _openCount = 0;
    bool _disposed = false;
    bool _flushing = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The ids in `first` and then those of `rest`, each once, at most `limit` of them.
QStringList mergeRecentIds(const QStringList &first, const QStringList &rest, int limit);

} // namespace tovra
