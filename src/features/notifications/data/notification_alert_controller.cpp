/*
 * Raises one desktop toast for important notifications that are unread and not yet recorded for
 * the user. start() loads the settings, subscribes to changes, prepares the notifier and polls;
 * the timer, settings changes and live updates then all lead into the same poll. A poll refreshes
 * the inbox, compares its items with the ids stored for the user, shows what is fresh and stores
 * the listed ids. A coroutine can resume after the controller is gone, so each copies the shared
 * _alive flag and tests it before it touches members again.
 */
#include "features/notifications/data/notification_alert_controller.h"

#include "core/storage/settings_write.h"
#include "app/app_strings.h"
#include "engine/async/detach.h"
#include "features/auth/data/auth_local_session.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/settings/data/local_settings_state.h"
#include "platform/platform_services.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

namespace tovra {

// With items a (read), b and c and a seen list of [c], the result is [b]. Without a baseline
// nothing is fresh, yet _pollSteps then stores the listed ids, so the backlog of a user's first
// poll raises no toast and only later arrivals do.
QList<ImportantNotification> freshImportantAlerts(bool toastsEnabled, bool hasSeenBaseline,
                                                  const QList<ImportantNotification> &items,
                                                  const QStringList &seenIds)
{
    QList<ImportantNotification> out;
    if (!toastsEnabled || !hasSeenBaseline) {
        return out;
    }
    const QSet<QString> seen(seenIds.begin(), seenIds.end());
    for (const ImportantNotification &item : items) {
        if (!item.readAt && !seen.contains(item.id)) {
            out.append(item);
        }
    }
    return out;
}

NativeNotificationAlerts::NativeNotificationAlerts(ToastNotifier &toasts, QString imageUri)
    : _toasts(toasts)
    , _imageUri(std::move(imageUri))
{
}

NativeNotificationAlerts::~NativeNotificationAlerts() = default;

// The path is built from the executable's folder, not from the working directory, so it does not
// depend on where the application was started from.
QString NativeNotificationAlerts::avatarUri(const QString &executablePath)
{
    const QDir folder = QFileInfo(executablePath).absoluteDir();
    const QString path = folder.filePath(QStringLiteral("data/app_assets/images/tovra_notification_avatar.png"));
    return QUrl::fromLocalFile(QDir::cleanPath(path)).toString();
}

QCoro::Task<void> NativeNotificationAlerts::initialize(std::function<void()> onOpen, bool requestPermission)
{
    // A later initialisation replaces the earlier response handler.
    _context = std::make_unique<QObject>();
    // Connected before the await, so a tap reported while the notifier is still initialising is
    // not lost. The context object owns the connection: replacing it ends the earlier one.
    QObject::connect(&_toasts, &ToastNotifier::tapped, _context.get(), [onOpen](const QString &) {
        if (onOpen) {
            onOpen();
        }
    });
    co_await _toasts.initialize(QString::fromLatin1(kAppName), QString::fromLatin1(kAppUserModelId),
                                QString::fromLatin1(kActivatorId));
    // Reached only when the notifier did not throw; until then show() does nothing.
    _initialized = true;
    // A launch payload means a toast started the application. No tap signal is awaited for that
    // case, so the handler is called here.
    if (requestPermission && _toasts.launchPayload().has_value() && onOpen) {
        onOpen();
    }
}

// One item gives its own title and message, with a general text for kinds that have no message.
// Several items share one toast that gives only their number, so three items read "3 new events"
// in English.
ToastContent NativeNotificationAlerts::contentFor(const QList<ImportantNotification> &items)
{
    const bool ru = currentAppLanguageIsRussian();
    if (items.size() == 1) {
        const ImportantNotification &item = items.first();
        const auto message = item.message();
        return ToastContent{item.title(), message ? *message
                                                  : (ru ? QStringLiteral("Откройте Tovra, чтобы посмотреть.")
                                                        : QStringLiteral("Open Tovra to view."))};
    }
    const QString count = QString::number(items.size());
    return ToastContent{ru ? QStringLiteral("Новые важные уведомления") : QStringLiteral("New important notifications"),
                        ru ? QStringLiteral("Новых событий: ") + count
                           : translateCurrentAppStringTemplate(QStringLiteral("{0} new events"), {items.size()})};
}

// The list is taken by value so that the suspended coroutine owns its items, whatever the caller
// does with its own list.
QCoro::Task<void> NativeNotificationAlerts::show(QList<ImportantNotification> items)
{
    if (!_initialized || items.isEmpty()) {
        co_return;
    }
    const ToastContent content = contentFor(items);
    co_await _toasts.show(content.title, content.body, _imageUri, QString());
}

namespace {

// value_or evaluates its argument even when the options carry an image URI, so this runs for every
// controller. The catch keeps a std::logic_error from the environment from failing the
// construction.
QString defaultImageUri()
{
    try {
        return NativeNotificationAlerts::avatarUri(environment().executablePath());
    } catch (const std::logic_error &) {
        return QString();
    }
}

} // namespace

// The two account callbacks are copied here because options.inbox is moved into the inbox further
// down. The controller and its inbox therefore ask the same sources.
NotificationAlertController::NotificationAlertController(NotificationAlertControllerOptions options)
    : _localSettings(options.localSettings ? *options.localSettings : LocalSettingsState::instance())
    , _liveUpdates(options.liveUpdates ? *options.liveUpdates : AccountLiveUpdates::instance())
    , _settingsStore(options.settings)
    , _currentUserId(options.inbox.currentUserId)
    , _isAuthorized(options.inbox.isAuthorized)
    , _alerts(options.toasts ? *options.toasts : toastNotifier(), options.imageUri.value_or(defaultImageUri()))
{
    // Without a store of its own the inbox takes the controller's, so the read ids and the seen
    // ids go to the same place.
    if (!options.inbox.settings) {
        options.inbox.settings = options.settings;
    }
    _inbox = std::make_unique<NotificationInbox>(std::move(options.inbox));
    if (!_currentUserId) {
        _currentUserId = [] { return AuthLocalSession::getCurrentUserId(); };
    }
    if (!_isAuthorized) {
        _isAuthorized = [] { return AuthLocalSession::isAuthorized(); };
    }
}

// Coroutines and tap handlers that outlive the controller hold their own reference to the flag, so
// they can still read it and stop.
NotificationAlertController::~NotificationAlertController()
{
    if (!_disposed) {
        dispose();
    }
    *_alive = false;
}

// Named outside the co_await: g++ 12 drops one count of a shared_ptr captured by a
// lambda that is passed as a temporary straight into an awaited coroutine.
std::function<void()> NotificationAlertController::_openOnTap(std::shared_ptr<bool> alive)
{
    // The flag is tested before any use of `this`, because the notifier's handler may run after
    // the controller is destroyed.
    return [this, alive = std::move(alive)] {
        if (*alive) {
            _openIfAlive();
        }
    };
}

void NotificationAlertController::_openIfAlive()
{
    if (!_disposed && _onOpen) {
        _onOpen();
    }
}

QCoro::Task<void> NotificationAlertController::start(std::function<void()> onOpen)
{
    const std::shared_ptr<bool> alive = _alive;
    // Stored before the notifier is initialised: a start by a toast calls the handler from within
    // initialize().
    _onOpen = std::move(onOpen);
    co_await _localSettings.ensureLoaded();
    if (!*alive || _disposed) {
        co_return;
    }
    // The context of both listeners below; dispose() drops it to end them together.
    _listening = std::make_unique<QObject>();
    _localSettings.addListener(_listening.get(), [this] { _settingsChanged(); });
    _liveUpdates.addListener(_listening.get(), [this] { _settingsChanged(); });
    if (_localSettings.notificationsEnabled()) {
        try {
            co_await _alerts.initialize(_openOnTap(alive));
            if (*alive) {
                _nativeReady = true;
            }
        } catch (...) {
            // Toasts stay off until a poll finds something to show.
        }
        // Tested after the catch as well, since a failed initialisation can also resume after
        // destruction.
        if (!*alive) {
            co_return;
        }
    }
    co_await _poll();
    if (*alive && !_disposed) {
        // The timer starts only after the first poll has ended, and not at all if the controller
        // was disposed meanwhile.
        _timer = Scheduler::instance().periodic(kPollInterval, [this] { _startPoll(); });
    }
}

void NotificationAlertController::_settingsChanged()
{
    _startPoll();
}

void NotificationAlertController::_startPoll()
{
    detach(_poll(), QStringLiteral("notification alerts poll"));
}

// One poll runs at a time. A request that arrives during a poll is dropped, not queued; the next
// timer tick covers it. The flag is cleared after the try block so that a failure cannot block
// later polls.
QCoro::Task<void> NotificationAlertController::_poll()
{
    if (_polling || _disposed) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _polling = true;
    try {
        co_await _pollSteps();
    } catch (...) {
        // A failed poll is silent; the next one tries again.
    }
    if (*alive) {
        _polling = false;
    }
}

QCoro::Task<void> NotificationAlertController::_pollSteps()
{
    const std::shared_ptr<bool> alive = _alive;
    if (!co_await _isAuthorized() || !*alive) {
        co_return;
    }
    const std::optional<QString> userId = co_await _currentUserId();
    if (!*alive || !userId || _disposed) {
        co_return;
    }
    const QList<ImportantNotification> items = co_await _inbox->refresh();
    if (!*alive || _disposed) {
        co_return;
    }
    // The account can change while the refresh waits. Comparing the optionals also catches a
    // sign-out, so one user's alerts are not shown in another's session.
    const std::optional<QString> nowUserId = co_await _currentUserId();
    if (!*alive || nowUserId != userId) {
        co_return;
    }
    const bool authorized = co_await _isAuthorized();
    if (!*alive || !authorized) {
        co_return;
    }

    SettingsStore &store = _settingsStore ? *_settingsStore : settingsStore();
    const QString key = seenSetKey(*userId);
    store.reload();
    // An absent key means the user has no baseline yet, which differs from a stored list that
    // lacks the id.
    const std::optional<QStringList> stored = store.getStringList(key);
    const QList<ImportantNotification> fresh = freshImportantAlerts(
        _localSettings.notificationsEnabled(), stored.has_value(), items, stored.value_or(QStringList()));

    if (!fresh.isEmpty() && !_disposed && _localSettings.notificationsEnabled()) {
        if (!_nativeReady) {
            // A throw here or in show() ends the poll before the ids are stored, so the same items
            // count as fresh again in the next poll.
            co_await _alerts.initialize(_openOnTap(alive));
            if (!*alive) {
                co_return;
            }
            _nativeReady = true;
        }
        // Toasts can be turned off while initialize() is suspended. The ids are stored below even
        // then, so turning toasts on later does not bring up old items.
        if (!_disposed && _localSettings.notificationsEnabled()) {
            co_await _alerts.show(fresh);
            if (!*alive) {
                co_return;
            }
        }
    }

    // Loaded again because the steps above may have suspended since the first read.
    store.reload();
    QStringList listed;
    for (const ImportantNotification &item : items) {
        listed.append(item.id);
    }
    // Alerts the file does not mark as seen are not shown again in this run: the store keeps the mark.
    (void)writeSettings([&] {
        // Listed ids go first, so the limit drops ids from the old tail: listed [c, a] and stored
        // [a, b] become [c, a, b].
        store.setStringList(key, mergeRecentIds(listed, store.getStringList(key).value_or(QStringList()), kSeenSetLimit));
    });
}

// The flag is set first so that a suspended poll stops at its next test. The inbox is disposed but
// not destroyed, so references from inbox() hold until the destructor.
void NotificationAlertController::dispose()
{
    _disposed = true;
    _timer.cancel();
    _listening.reset();
    _onOpen = nullptr;
    _inbox->dispose();
}

} // namespace tovra
