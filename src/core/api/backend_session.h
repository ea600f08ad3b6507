#pragma once

#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <optional>

namespace tovra {

// What the backend client needs of the signed-in session: its tokens, the user's
// id (the VPN keeps its provisions per user), the generation that tells a current session from a replaced one, and the means to
// store a refreshed token pair, clear the session and announce that the backend
// ended it. The auth data layer's session store implements it.
class BackendSession {
public:
    virtual ~BackendSession() = default;

    virtual qint64 sessionGeneration() const = 0;
    virtual QCoro::Task<std::optional<QString>> accessToken() = 0;
    virtual QCoro::Task<std::optional<QString>> refreshToken() = 0;
    // Waits for a pending write of the session first.
    virtual QCoro::Task<std::optional<QString>> currentUserId() = 0;
    // Stores the token pair of a refresh reply into the session of `expectedGeneration`.
    virtual QCoro::Task<void> storeRefreshReply(nlohmann::ordered_json reply, qint64 expectedGeneration) = 0;
    // True when this call cleared a session of `generation` and nothing changed it after.
    virtual QCoro::Task<bool> clearIfCurrent(qint64 generation) = 0;
    virtual void notifyTerminalInvalidation() = 0;
};

// The session of clients whose options name none; installed once at start (and by
// the tests' process-wide guard). Without one, clients have no session: their
// authenticated calls fail as signed out.
BackendSession *installedBackendSession();
void installBackendSession(BackendSession *session);

} // namespace tovra
