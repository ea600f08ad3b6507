/*
 * Holds one user's notification list together with the ids read on this device, and combines both
 * into the read state that callers see. A refresh confirms the user, loads the stored ids when the
 * user changed, fetches the list, notifies listeners and then sends local reads to the backend in
 * a detached task. While a screen is open, the listed ids also join the local reads. The account
 * or the inbox itself can go away at any suspension, so the steps check _alive and _current()
 * again before they use the state.
 */
#include "features/notifications/data/notification_inbox.h"

#include "core/storage/settings_write.h"
#include "engine/async/detach.h"
#include "features/auth/data/auth_local_session.h"
#include "platform/platform_services.h"

#include <QSet>

namespace tovra {

// The limit is tested before each id, so `first` has priority and the tail of `rest` is lost. [c,
// a] and [a, b] give [c, a, b] with a limit of 3 and [c, a] with a limit of 2; a limit of 0 gives
// an empty list.
QStringList mergeRecentIds(const QStringList &first, const QStringList &rest, int limit)
{
    QStringList out;
    QSet<QString> taken;
    for (const QStringList *list : {&first, &rest}) {
        for (const QString &id : *list) {
            if (out.size() >= limit) {
                return out;
            }
            if (!taken.contains(id)) {
                taken.insert(id);
                out.append(id);
            }
        }
    }
    return out;
}

// _service keeps a reference to the client, so _http must stay declared before it: members are
// built in that order and destroyed in reverse.
NotificationInbox::NotificationInbox(NotificationInboxOptions options, QObject *parent)
    : ChangeNotifier(parent)
    , _http(std::make_unique<BackendHttpClient>(std::move(options.http)))
    , _service(*_http)
    , _currentUserId(std::move(options.currentUserId))
    , _isAuthorized(std::move(options.isAuthorized))
    , _settingsStore(options.settings)
{
    if (!_currentUserId) {
        _currentUserId = [] { return AuthLocalSession::getCurrentUserId(); };
    }
    if (!_isAuthorized) {
        _isAuthorized = [] { return AuthLocalSession::isAuthorized(); };
    }
}

// Suspended coroutines share this flag and stop on it when they resume.
NotificationInbox::~NotificationInbox()
{
    *_alive = false;
}

SettingsStore &NotificationInbox::_settings()
{
    return _settingsStore ? *_settingsStore : settingsStore();
}

// Listeners are disconnected and later refreshes give an empty list, but items() and unreadCount()
// still answer from the last state.
void NotificationInbox::dispose()
{
    _disposed = true;
    disconnect(this, &ChangeNotifier::changed, nullptr, nullptr);
}

// Forgetting the user makes the next refresh load the stored read ids again. The settings keep
// them; only the memory is emptied.
void NotificationInbox::_clear()
{
    _loadedUserId.reset();
    _items.clear();
    _locallyReadIds.clear();
    notifyListeners();
}

QList<ImportantNotification> NotificationInbox::items() const
{
    // A copy of the list only where a local read marks an item: the list is shared otherwise.
    QList<ImportantNotification> out = _items;
    const QSet<QString> read(_locallyReadIds.cbegin(), _locallyReadIds.cend());
    const QDateTime now = Scheduler::instance().utcNow();
    for (qsizetype i = 0; i < out.size(); ++i) {
        // as_const matters here: the non-const operator[] would copy the shared list at the first
        // access, even when nothing is marked.
        const ImportantNotification &item = std::as_const(out)[i];
        if (!item.readAt && read.contains(item.id)) {
            out[i].readAt = now;
        }
    }
    return out;
}

// Applies the same rule as items() without copying the list: of three items, one read on the
// backend and one read locally, it counts 1.
int NotificationInbox::unreadCount() const
{
    int count = 0;
    const QSet<QString> read(_locallyReadIds.cbegin(), _locallyReadIds.cend());
    for (const ImportantNotification &item : _items) {
        if (!item.readAt && !read.contains(item.id)) {
            ++count;
        }
    }
    return count;
}

QCoro::Task<QList<ImportantNotification>> NotificationInbox::refresh()
{
    if (_disposed) {
        co_return QList<ImportantNotification>{};
    }
    // A finished task is not reused, so only callers that overlap share a result.
    if (!_inFlight.isValid() || _inFlight.isDone()) {
        _inFlight = SharedTask<QList<ImportantNotification>>(_refresh());
    }
    const SharedTask<QList<ImportantNotification>> running = _inFlight;
    co_return co_await running;
}

// Tells whether `userId` is still signed in and authorized. It also has a side effect: when the
// answer is no and the loaded data belongs to that user, the data is cleared. Data already loaded
// for another user is left alone.
QCoro::Task<bool> NotificationInbox::_current(QString userId)
{
    const std::shared_ptr<bool> alive = _alive;
    if (_disposed) {
        co_return false;
    }
    const std::optional<QString> current = co_await _currentUserId();
    if (!*alive) {
        co_return false;
    }
    const bool authorized = co_await _isAuthorized();
    if (!*alive || _disposed) {
        co_return false;
    }
    if (current == userId && authorized) {
        co_return true;
    }
    if (_loadedUserId == userId) {
        _clear();
    }
    co_return false;
}

QCoro::Task<QList<ImportantNotification>> NotificationInbox::_refresh()
{
    const std::shared_ptr<bool> alive = _alive;
    const std::optional<QString> userId = co_await _currentUserId();
    const bool authorized = userId ? co_await _isAuthorized() : false;
    if (!*alive) {
        co_return QList<ImportantNotification>{};
    }
    if (!userId || !authorized) {
        if (!_disposed) {
            _clear();
        }
        co_return QList<ImportantNotification>{};
    }
    if (!co_await _current(*userId)) {
        co_return QList<ImportantNotification>{};
    }
    if (_loadedUserId != userId) {
        _loadedUserId = userId;
        // Emptied and announced before the fetch, so that the previous user's items do not stay
        // visible while the backend answers.
        _items.clear();
        _locallyReadIds.clear();
        notifyListeners();
        SettingsStore &store = _settings();
        if (!co_await _current(*userId)) {
            co_return QList<ImportantNotification>{};
        }
        _locallyReadIds = store.getStringList(readSetKey(*userId)).value_or(QStringList());
    }

    // Marks the items already held before the slower list call, so with an open screen the unread
    // count falls at once.
    co_await _acknowledge(*userId);
    if (!*alive) {
        co_return QList<ImportantNotification>{};
    }
    // If this throws, _items keeps the previous list and the error goes on to the caller of
    // refresh().
    const QList<ImportantNotification> list = co_await _service.list();
    if (!*alive || !co_await _current(*userId)) {
        co_return QList<ImportantNotification>{};
    }
    _items = list;
    // The new list may hold ids that the first pass could not know.
    co_await _acknowledge(*userId);
    if (!*alive || !co_await _current(*userId)) {
        co_return QList<ImportantNotification>{};
    }
    notifyListeners();
    // Gets the backend's list, not items(): there the local reads already carry a readAt and would
    // be skipped as sent.
    detach(_flushReads(*userId, list), QStringLiteral("notification reads"));
    if (!*alive || !co_await _current(*userId)) {
        co_return QList<ImportantNotification>{};
    }
    co_return items();
}

QCoro::Task<void> NotificationInbox::_acknowledge(QString userId)
{
    const std::shared_ptr<bool> alive = _alive;
    if (_openCount == 0) {
        co_return;
    }
    if (!co_await _current(userId) || !*alive) {
        co_return;
    }
    QStringList listed;
    for (const ImportantNotification &item : _items) {
        listed.append(item.id);
    }
    // Listed ids come first, so the limit drops older ones. Memory changes before the settings are
    // written, so a failed write does not undo the marks.
    _locallyReadIds = mergeRecentIds(listed, _locallyReadIds, kReadSetLimit);
    notifyListeners();
    // Read marks the file does not take hold for this run.
    (void)writeSettings([&] { _settings().setStringList(readSetKey(userId), _locallyReadIds); });
}

// Sends one read per item that is read here but not on the backend. Only one flush runs at a time;
// what a skipped or failed flush leaves over is still unread in the next fetched list and is tried
// again then.
QCoro::Task<void> NotificationInbox::_flushReads(QString userId, QList<ImportantNotification> list)
{
    const std::shared_ptr<bool> alive = _alive;
    if (_flushing || _disposed) {
        co_return;
    }
    _flushing = true;
    try {
        for (const ImportantNotification &item : list) {
            if (item.readAt || !_locallyReadIds.contains(item.id)) {
                continue;
            }
            // Asked before each call, so that reads stop when the account changes halfway through
            // the list.
            if (!*alive || !co_await _current(userId)) {
                break;
            }
            co_await _service.read(item.id);
            if (!*alive) {
                co_return;
            }
        }
    } catch (...) {
        // The item stays unread on the backend and goes again with a later refresh.
    }
    // Also reached after a break or an exception; otherwise no later flush could start.
    if (*alive) {
        _flushing = false;
    }
}

} // namespace tovra
