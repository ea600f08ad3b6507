#pragma once

#include "core/api/backend_client_profiles.h"
#include "engine/change_notifier.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

// Asks the plan and trial rights to be loaded again (the access state's refresh
// after a change); wired by the application, so that this layer knows no plans code.
using RefreshAccessAction = std::function<QCoro::Task<void>()>;

struct AccountLiveUpdatesOptions {
    // The observer client; by default the change-feed profile on the built-in origin.
    BackendHttpClientOptions http = backendClientOptions(BackendClientProfile::changeFeed);
    // Default: AuthLocalSession::getCurrentUserId and AuthLocalSession::isAuthorized.
    std::function<QCoro::Task<std::optional<QString>>()> currentUserId = nullptr;
    std::function<QCoro::Task<bool>()> isAuthorized = nullptr;
    // Default: nothing to refresh until setRefreshAccess is called.
    RefreshAccessAction refreshAccess = nullptr;
};

// The account's long poll: while started it keeps one request to the change feed
// outstanding and, after each answer or failure for the signed-in user, asks the
// access rights to refresh and then tells its listeners that the account may have
// changed. It keeps no account data; the feed's answer is used for its revision only.
class AccountLiveUpdates : public ChangeNotifier {
    Q_OBJECT
public:
    static constexpr Milliseconds kSignedOutPause{2000};
    static constexpr Milliseconds kFailurePause{3000};
    // The shortest pass that reached the feed: a backend, proxy or portal that
    // answers at once, instead of holding the request, is asked once a second.
    static constexpr Milliseconds kShortestPass{1000};

    explicit AccountLiveUpdates(AccountLiveUpdatesOptions options = {}, QObject *parent = nullptr);
    ~AccountLiveUpdates() override;

    // Built on first use with the defaults; kept for the life of the process.
    static AccountLiveUpdates &instance();
    // Tests: the next instance() answers `replacement` (or builds a new default one).
    static void setInstanceForTests(std::unique_ptr<AccountLiveUpdates> replacement);
    static void resetInstanceForTests() { setInstanceForTests(nullptr); }

    // Starts the loop unless it runs; stop() ends it at its next check, and the
    // answer of a request in flight is then dropped.
    void start();
    void stop();
    bool isRunning() const { return _running; }
    quint64 generation() const { return _generation; }

    void setRefreshAccess(RefreshAccessAction action) { _refreshAccess = std::move(action); }

    // The request path for a revision: the revision as a query component, a space as "+".
    static QString changesPath(const QString &revision);

private:
    bool _current(quint64 generation) const { return _running && _generation == generation; }
    QCoro::Task<void> _observe(quint64 generation);
    QCoro::Task<void> _refresh();

    std::unique_ptr<BackendHttpClient> _observerHttp;
    std::function<QCoro::Task<std::optional<QString>>()> _currentUserId;
    std::function<QCoro::Task<bool>()> _isAuthorized;
    RefreshAccessAction _refreshAccess;
    quint64 _generation = 0;
    bool _running = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tovra
