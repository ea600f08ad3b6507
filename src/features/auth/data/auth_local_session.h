#pragma once

#include "core/api/backend_session.h"
#include "features/auth/data/auth_secure_token_store.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace tovra {

// The broadcast stream of terminal invalidations: each event is the login epoch of
// a session the backend has ended. Events arrive on a later turn of the event loop,
// never inside the call that raised them, and only at the listeners that were there
// when it was raised: a listener added meanwhile gets none, and events are not
// replayed.
class AuthTerminalInvalidations : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void(qint64 loginEpoch)>;

    using QObject::QObject;

    // `listener` hears every later event while `context` lives, until cancel(id).
    quint64 listen(QObject *context, Listener listener);
    void cancel(quint64 id);
    // Delivers `loginEpoch` on a later turn to the listeners present now.
    void raise(qint64 loginEpoch);

private:
    struct Entry {
        quint64 id;
        QPointer<QObject> context;
        Listener listener;
    };
    void _deliver(qint64 loginEpoch, const std::vector<quint64> &ids);

    std::vector<Entry> _listeners;
    quint64 _nextId = 1;
};

// The signed-in session: tokens in protected storage, ids, e-mail and display name
// in the settings store, and the two counters that tell a current session from a
// replaced one. Every write runs on one write chain; token reads wait for the
// writes queued before them. UI event loop only.
class AuthLocalSession {
public:
    AuthLocalSession() = delete;

    static constexpr const char *kAccessTokenKey = "tovra.backend.access_token.v1";
    static constexpr const char *kRefreshTokenKey = "tovra.backend.refresh_token.v1";
    static constexpr const char *kIsAuthorizedKey = "is_authorized";
    static constexpr const char *kUserIdKey = "backend_current_user_id";
    static constexpr const char *kDeviceIdKey = "backend_current_device_id";
    static constexpr const char *kUserIdentifierKey = "current_user_identifier";
    static constexpr const char *kDisplayNameKey = "display_name";
    static constexpr const char *kLegacyAccessTokenKey = "backend_access_token";
    static constexpr const char *kLegacyRefreshTokenKey = "backend_refresh_token";

    // Raised by every accepted new session and by every clear.
    static qint64 sessionGeneration();
    // Raised by every accepted new session only; terminal invalidations carry it.
    static qint64 loginEpoch();

    static QCoro::Task<std::optional<QString>> getAccessToken();
    static QCoro::Task<std::optional<QString>> getRefreshToken();
    // A complete session is stored: the flag, both tokens, user id and device id.
    static QCoro::Task<bool> isAuthorized();
    static QCoro::Task<std::optional<QString>> getCurrentUserId();
    static QCoro::Task<std::optional<QString>> getCurrentDeviceId();
    // These three read at once, without waiting for pending writes.
    static QCoro::Task<std::optional<QString>> getCurrentUserIdentifier();
    static QCoro::Task<std::optional<QString>> getDisplayName();
    static QCoro::Task<std::optional<QString>> getBestProfileTitle();

    // Fails at once with AUTH_SESSION_CHANGED (changing nothing) when the generation
    // is not `expectedGeneration`; otherwise raises both counters before it returns.
    static QCoro::Task<void> setBackendSession(QString accessToken, QString refreshToken, QString userId,
                                               QString deviceId, QString email, QString displayName,
                                               qint64 expectedGeneration);
    // Stores the token pair of a refresh reply into the session of `expectedGeneration`
    // (default: the current one); neither counter changes.
    static QCoro::Task<void> updateFromBackendAuthResponse(nlohmann::ordered_json reply,
                                                           std::optional<qint64> expectedGeneration = std::nullopt);
    static QCoro::Task<void> updateProfile(QString displayName, QString email, qint64 expectedGeneration,
                                           QString userId);
    // Raises the generation before it returns; the wipe follows on the write chain.
    // The session is gone for this run whatever refused a write. When a stored copy of
    // its sign-in stays, it fails with AuthSavedSignInNotRemoved after marking that
    // copy as ended (where some place takes the mark), so that no start resumes it;
    // `backendSignOutOwed` says the backend has not taken its sign-out.
    static QCoro::Task<void> clear(bool backendSignOutOwed = false);
    // Clears only a session of `generation`; true when this call cleared and nothing
    // changed the session after it.
    static QCoro::Task<bool> clearIfCurrent(qint64 generation, bool backendSignOutOwed = false);

    // Publishes the current login epoch on the terminal-invalidation stream.
    static void notifyTerminalInvalidation();
    static AuthTerminalInvalidations &terminalInvalidationGenerations();

    // This store as the backend client's session (installed as the clients' default at start).
    static BackendSession &backendSession();

    // The access token of a session that was ended while its backend sign-out was not
    // taken and its stored copy could not be removed: the sign-out to send again.
    static QCoro::Task<std::optional<QString>> owedSignOutToken();
    // The backend took that sign-out (or refused the token for good).
    static QCoro::Task<void> signOutDelivered();

    // Forgets pending writes, the migration in flight and what this run held back
    // (tests, between cases and for the next start).
    // The counters run on: only their changes carry meaning.
    static void resetForTests();
    // Completes when every write queued so far has ended.
    static QCoro::Task<void> idle();
};

} // namespace tovra
