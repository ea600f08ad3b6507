#include "features/notifications/data/account_live_updates.h"

#include "core/api/format_exception.h"
#include "engine/async/detach.h"
#include "features/auth/data/auth_local_session.h"

#include <QUrl>

namespace tovra {

namespace {

std::unique_ptr<AccountLiveUpdates> &slot()
{
    static std::unique_ptr<AccountLiveUpdates> instance;
    return instance;
}

// The next revision of an answer: its text, empty when absent or null.
QString nextRevision(const Json &answer)
{
    const auto found = answer.find("revision");
    if (found == answer.end() || found->is_null()) {
        return QString();
    }
    if (!found->is_string()) {
        throw FormatException("Invalid change feed revision");
    }
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

AccountLiveUpdates::AccountLiveUpdates(AccountLiveUpdatesOptions options, QObject *parent)
    : ChangeNotifier(parent)
    , _observerHttp(std::make_unique<BackendHttpClient>(std::move(options.http)))
    , _currentUserId(std::move(options.currentUserId))
    , _isAuthorized(std::move(options.isAuthorized))
    , _refreshAccess(std::move(options.refreshAccess))
{
    if (!_currentUserId) {
        _currentUserId = [] { return AuthLocalSession::getCurrentUserId(); };
    }
    if (!_isAuthorized) {
        _isAuthorized = [] { return AuthLocalSession::isAuthorized(); };
    }
}

AccountLiveUpdates::~AccountLiveUpdates()
{
    *_alive = false;
    _running = false;
    ++_generation;
}

AccountLiveUpdates &AccountLiveUpdates::instance()
{
    auto &instance = slot();
    if (!instance) {
        instance = std::make_unique<AccountLiveUpdates>();
    }
    return *instance;
}

void AccountLiveUpdates::setInstanceForTests(std::unique_ptr<AccountLiveUpdates> replacement)
{
    auto &instance = slot();
    if (instance) {
        instance->stop();
    }
    // A loop still waiting on the old object checks its liveness flag first.
    instance = std::move(replacement);
}

QString AccountLiveUpdates::changesPath(const QString &revision)
{
    QByteArray encoded = QUrl::toPercentEncoding(revision, QByteArrayLiteral(" "));
    encoded.replace(' ', '+');
    return QStringLiteral("/api/notifications/changes?revision=") + QString::fromLatin1(encoded);
}

void AccountLiveUpdates::start()
{
    if (_running) {
        return;
    }
    _running = true;
    const quint64 generation = ++_generation;
    // The loop itself never lets a failure out; should one escape anyway, the
    // run is over and a later start() must be able to begin a new one.
    std::weak_ptr<bool> alive = _alive;
    detach(_observe(generation), [this, alive, generation](std::exception_ptr) {
        const auto flag = alive.lock();
        if (flag && *flag && _running && _generation == generation) {
            _running = false;
        }
    });
}

void AccountLiveUpdates::stop()
{
    _running = false;
    ++_generation;
}

QCoro::Task<void> AccountLiveUpdates::_refresh()
{
    if (_refreshAccess) {
        co_await _refreshAccess();
    }
}

QCoro::Task<void> AccountLiveUpdates::_observe(quint64 generation)
{
    const std::shared_ptr<bool> alive = _alive;
    const auto current = [&] { return *alive && _current(generation); };
    Scheduler &scheduler = Scheduler::instance();

    QString revision;
    std::optional<QString> lastUserId;

    while (current()) {
        std::optional<QString> passUserId;
        bool failed = false;
        try {
            const std::optional<QString> userId = co_await _currentUserId();
            const bool authorized = userId ? co_await _isAuthorized() : false;
            if (!current()) {
                co_return;
            }
            if (!userId || !authorized) {
                co_await scheduler.sleep(kSignedOutPause);
                continue;
            }
            passUserId = userId;
            if (userId != lastUserId) {
                lastUserId = userId;
                revision.clear();
            }

            const QString path = changesPath(revision);
            const Milliseconds sentAt = scheduler.monotonicNow();
            const Json answer = co_await _observerHttp->get(path);
            if (!current()) {
                co_return;
            }
            const std::optional<QString> afterUserId = co_await _currentUserId();
            const bool afterAuthorized = co_await _isAuthorized();
            if (afterUserId != userId || !afterAuthorized) {
                revision.clear();
                continue;
            }
            revision = nextRevision(answer);
            co_await _refresh();
            if (!current()) {
                co_return;
            }
            const std::optional<QString> finalUserId = co_await _currentUserId();
            const bool finalAuthorized = co_await _isAuthorized();
            if (!current()) {
                co_return;
            }
            if (finalUserId == userId && finalAuthorized) {
                notifyListeners();
            }
            // A listener may have stopped the run: nothing is left to wait for.
            if (!current()) {
                co_return;
            }
            // A held answer starts the next pass at once; one that came straight
            // back waits out the rest of the shortest pass.
            const Milliseconds took = scheduler.monotonicNow() - sentAt;
            if (took < kShortestPass) {
                co_await scheduler.sleep(kShortestPass - took);
            }
            continue;
        } catch (...) {
            failed = true;
        }
        if (!failed || !current()) {
            co_return;
        }

        // The failure path. Reading the session may fail here too; the run then
        // waits and goes on rather than ending with the running flag left set.
        bool pause = false;
        Milliseconds pauseFor = kFailurePause;
        try {
            const std::optional<QString> nowUserId = co_await _currentUserId();
            const bool nowAuthorized = nowUserId ? co_await _isAuthorized() : false;
            if (!current()) {
                co_return;
            }
            if (passUserId && nowUserId == passUserId && nowAuthorized) {
                try {
                    co_await _refresh();
                } catch (...) {
                }
                if (!current()) {
                    co_return;
                }
                const std::optional<QString> stillUserId = co_await _currentUserId();
                const bool stillAuthorized = co_await _isAuthorized();
                if (!current()) {
                    co_return;
                }
                if (stillUserId == passUserId && stillAuthorized) {
                    notifyListeners();
                }
                pause = true;
            } else {
                revision.clear();
                // A pass that failed before it had a user (reading the session
                // failed) waits like a signed-out pass instead of spinning.
                if (!passUserId) {
                    pause = true;
                    pauseFor = kSignedOutPause;
                }
            }
        } catch (...) {
            revision.clear();
            pause = true;
        }
        if (pause) {
            co_await scheduler.sleep(pauseFor);
        }
    }
}

} // namespace tovra
