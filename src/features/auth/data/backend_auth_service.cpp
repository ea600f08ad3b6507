/*
 * Runs login, registration, restore and sign-out against the backend and brings the stored session
 * in line with the answers. The first four flows read the session generation before their first
 * co_await and pass it to AuthLocalSession with the outcome, so a late answer cannot overwrite or
 * end a session that took over meanwhile. The public methods hand the shared client to free
 * coroutines, which do not touch the service object again. The retry of an owed sign-out works
 * apart from the current session, on a client built around the ended session's token.
 */
#include "features/auth/data/backend_auth_service.h"

#include "core/api/backend_session.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/auth_reply_fields.h"
#include "features/auth/data/backend_device_identity.h"

#include <QLoggingCategory>

#include <exception>

namespace tovra {

namespace {

Q_LOGGING_CATEGORY(lcAuth, "tovra.auth")

using Json = nlohmann::ordered_json;

std::string normalizedEmail(const QString &email)
{
    return email.trimmed().toLower().toStdString();
}

QCoro::Task<void> persistResponse(Json reply, qint64 generation)
{
    // The fields of the new session are read before anything is stored, so an incomplete reply
    // throws with the old session untouched.
    const QString accessToken = auth_reply::requiredString(reply, "accessToken");
    const QString refreshToken = auth_reply::requiredString(reply, "refreshToken");
    const Json user = auth_reply::requiredMap(reply, "user");
    const Json device = auth_reply::requiredMap(reply, "device");
    const QString userId = auth_reply::requiredString(user, "id");
    const QString email = auth_reply::requiredString(user, "email");
    const QString deviceId = auth_reply::requiredString(device, "id");
    // The one optional profile field: a reply without a username stores an empty display name.
    const QString username = auth_reply::text(user, "username");

    co_await AuthLocalSession::setBackendSession(accessToken, refreshToken, userId, deviceId, email, username,
                                                 generation);
    // Storing raises the generation by one, so 7 must now read 8. A 9 means another sign-in or a
    // clear came while the writes were awaited, and this sign-in must not be reported as
    // successful.
    if (AuthLocalSession::sessionGeneration() != generation + 1) {
        throw BackendApiException::sessionChanged();
    }
    co_await BackendDeviceIdentity::confirmInstallationId(auth_reply::text(device, "installationId"));
}

// Sign-in and registration: the device record, the call, the reply stored under the
// generation captured before anything was awaited.
QCoro::Task<BackendAuthResult> signIn(std::shared_ptr<BackendHttpClient> client, QString path, QString email,
                                      Json fieldsBeforeDevice)
{
    const qint64 generation = AuthLocalSession::sessionGeneration();
    // Throws for an e-mail without "@" before any request goes out.
    const BackendDeviceIdentity device = co_await BackendDeviceIdentity::loadForAccount(email);
    Json body = std::move(fieldsBeforeDevice);
    body["device"] = device.toJson();
    // The form's button pressed again after a failure is the same sign-in or registration.
    BackendPostOptions unauthenticated{
        .authenticated = false, .body = std::move(body), .repeat = BackendRepeat::sameRequestSameKey};
    const Json reply = co_await client->post(path, std::move(unauthenticated));
    co_await persistResponse(reply, generation);
    co_return BackendAuthResult{};
}

// Checks the stored session with the backend and refreshes the saved profile. Only a 401 ends the
// session; a 503 or a malformed reply goes up to the caller with the session kept.
QCoro::Task<BackendAuthResult> restore(std::shared_ptr<BackendHttpClient> client)
{
    const qint64 generation = AuthLocalSession::sessionGeneration();
    // Named first: g++ 12 mis-compiles a co_await inside a condition after a real wait.
    const bool authorized = co_await AuthLocalSession::isAuthorized();
    if (!authorized) {
        throw BackendApiException(401, QStringLiteral("AUTH_SESSION_REQUIRED"),
                                  QStringLiteral("Backend session is missing"));
    }

    // A co_await is not allowed inside a catch handler, so the refusal is kept here and the
    // session cleared after the try block.
    std::exception_ptr rejected;
    try {
        const Json reply = co_await client->get(QStringLiteral("/api/auth/me"));
        const Json user = auth_reply::requiredMap(reply, "user");
        const QString userId = auth_reply::requiredString(user, "id");
        const QString email = auth_reply::requiredString(user, "email");
        const QString username = auth_reply::text(user, "username");
        const QString deviceId = (co_await AuthLocalSession::getCurrentDeviceId()).value_or(QString()).trimmed();
        // Thrown inside the try with status 401, so a session without a device id is cleared just
        // like one the backend refuses.
        if (deviceId.isEmpty()) {
            throw BackendApiException(401, QStringLiteral("AUTH_DEVICE_REQUIRED"),
                                      QStringLiteral("Authorized device is missing"));
        }
        co_await AuthLocalSession::updateProfile(username, email, generation, userId);
    } catch (const BackendApiException &error) {
        if (error.statusCode() != 401) {
            throw;
        }
        rejected = std::current_exception();
    }
    if (rejected) {
        try {
            // Bound to the generation from the start: a refusal of the old session leaves a newer
            // sign-in alone.
            co_await AuthLocalSession::clearIfCurrent(generation);
        } catch (const std::exception &error) {
            // The refusal is what the caller acts on; it clears again on its own.
            qCWarning(lcAuth) << "clearing a refused session failed:" << error.what();
        }
        std::rethrow_exception(rejected);
    }
    co_return BackendAuthResult{};
}

// Asks the backend to end the session, then clears it locally whatever the answer was. An
// exception from the clear reaches the caller in place of the result or of the kept failure.
QCoro::Task<bool> signOut(std::shared_ptr<BackendHttpClient> client)
{
    const qint64 generation = AuthLocalSession::sessionGeneration();
    bool accepted = false;
    bool owed = false; // the backend may still hold the session
    std::exception_ptr failure;
    try {
        co_await client->post(QStringLiteral("/api/auth/logout"));
        accepted = true;
    } catch (const BackendApiException &error) {
        accepted = false;
        // Status 0 or 503 leaves open whether the backend ended the session, so the sign-out is
        // owed; a 401 or 404 is a definite answer and leaves nothing owed.
        owed = error.statusCode() == 0 || error.statusCode() >= 500;
    } catch (...) {
        // Kept rather than passed on at once, so that the local clear still runs first.
        failure = std::current_exception();
        owed = true;
    }
    co_await AuthLocalSession::clearIfCurrent(generation, owed);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return accepted;
}

// The session of one ended sign-in: its token, no refresh, nothing to clear.
class EndedSession final : public BackendSession {
public:
    explicit EndedSession(QString accessToken) : _accessToken(std::move(accessToken)) {}
    // Constant, so this session never looks replaced while its request runs.
    qint64 sessionGeneration() const override { return 0; }
    QCoro::Task<std::optional<QString>> accessToken() override { co_return _accessToken; }
    QCoro::Task<std::optional<QString>> refreshToken() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> currentUserId() override { co_return std::nullopt; }
    QCoro::Task<void> storeRefreshReply(nlohmann::ordered_json, qint64) override { co_return; }
    QCoro::Task<bool> clearIfCurrent(qint64) override { co_return false; }
    void notifyTerminalInvalidation() override {}

private:
    QString _accessToken;
};

// Sends the logout with the ended session's token. False covers no owed token, an unreadable store
// and a backend that did not take it.
QCoro::Task<bool> retrySignOut(BackendHttpClientOptions options)
{
    std::optional<QString> token;
    try {
        token = co_await AuthLocalSession::owedSignOutToken();
    } catch (...) {
        // The store cannot be read now; whoever reads it for the session says why.
    }
    if (!token) {
        co_return false;
    }
    // The options get a bare pointer, so the session must outlive the client; declared first, it
    // is destroyed last.
    auto session = std::make_shared<EndedSession>(*token);
    options.session = session.get();
    // The options are a copy of the service's own. These three callbacks are replaced as well, so
    // that a refused token cannot refresh, clear or announce the end of the session now in use.
    options.refreshTokenProvider = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    options.sessionClearer = []() -> QCoro::Task<void> { co_return; };
    options.sessionInvalidationNotifier = [] {};
    BackendHttpClient client(std::move(options));
    bool delivered = false;
    try {
        co_await client.post(QStringLiteral("/api/auth/logout"));
        delivered = true;
    } catch (const BackendApiException &error) {
        // A token the backend refuses has no session left to end.
        delivered = error.statusCode() == 401;
        // Unless this was a 401, the debt stays recorded for a later attempt, because
        // signOutDelivered is not called.
        qCInfo(lcAuth) << "the owed sign-out was not taken:" << error.code();
    }
    if (delivered) {
        co_await AuthLocalSession::signOutDelivered();
    }
    co_return delivered;
}

} // namespace

// The options are copied before the parameter is moved into the client; this rests on
// _clientOptions being declared before _client.
BackendAuthService::BackendAuthService(BackendHttpClientOptions clientOptions)
    : _clientOptions(clientOptions)
    , _client(std::make_shared<BackendHttpClient>(std::move(clientOptions)))
{
}

QCoro::Task<BackendAuthResult> BackendAuthService::login(QString email, QString password)
{
    Json fields = Json::object();
    fields["email"] = normalizedEmail(email);
    // Sent exactly as typed, unlike the e-mail: spaces may belong to a password.
    fields["password"] = password.toStdString();
    return signIn(_client, QStringLiteral("/api/auth/login"), std::move(email), std::move(fields));
}

QCoro::Task<BackendAuthResult> BackendAuthService::registerAccount(QString email,
                                                                   std::optional<QString> emailVerificationToken,
                                                                   QString password, QString username)
{
    Json fields = Json::object();
    fields["email"] = normalizedEmail(email);
    fields["username"] = username.trimmed().toStdString();
    // Without a token the field is left out altogether, not sent as null.
    if (emailVerificationToken) {
        fields["emailVerificationToken"] = emailVerificationToken->toStdString();
    }
    fields["password"] = password.toStdString();
    return signIn(_client, QStringLiteral("/api/auth/register"), std::move(email), std::move(fields));
}

QCoro::Task<BackendAuthResult> BackendAuthService::restoreSession()
{
    return restore(_client);
}

QCoro::Task<bool> BackendAuthService::logout()
{
    return signOut(_client);
}

QCoro::Task<bool> BackendAuthService::retryOwedSignOut()
{
    return retrySignOut(_clientOptions);
}

} // namespace tovra
