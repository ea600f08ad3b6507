/*
 * Sends the requests for e-mail verification and password recovery, unauthenticated and with one
 * shared repeat rule. The public methods build the JSON body and pass it with the shared client to
 * a free coroutine. Confirming an e-mail yields the token that registration sends along.
 * Confirming a recovery is the one flow here that touches the session: the password has changed,
 * so the local session is ended and its listeners are told.
 */
#include "features/auth/data/backend_email_auth_service.h"

#include "core/api/json_fields.h"

#include "features/auth/data/auth_local_session.h"

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// Each request is offered again by its screen after a failure (the form's button,
// the code's submit): the same request again is the same one, so a code that went
// out is not sent twice and a code the backend took is not spent twice.
constexpr BackendRepeat kRepeat = BackendRepeat::sameRequestSameKey;

BackendApiException invalidEmailAuthResponse()
{
    return BackendApiException(0, QStringLiteral("INVALID_EMAIL_AUTH_RESPONSE"), QString());
}

void requireSuccess(const Json &reply)
{
    // An absent value counts as false, so a reply must state its success.
    if (!json_fields::boolean(reply, "success").value_or(false)) {
        throw invalidEmailAuthResponse();
    }
}

Json emailBody(const QString &email)
{
    Json body = Json::object();
    body["email"] = email.trimmed().toLower().toStdString();
    return body;
}

QCoro::Task<EmailCodeDelivery> requestCode(std::shared_ptr<BackendHttpClient> client, Json body)
{
    BackendPostOptions options{.authenticated = false, .body = std::move(body), .repeat = kRepeat};
    const Json reply = co_await client->post(QStringLiteral("/api/auth/email-verification/request"), std::move(options));
    co_return EmailCodeDelivery::fromJson(reply);
}

QCoro::Task<QString> confirmCode(std::shared_ptr<BackendHttpClient> client, Json body)
{
    BackendPostOptions options{.authenticated = false, .body = std::move(body), .repeat = kRepeat};
    const Json reply = co_await client->post(QStringLiteral("/api/auth/email-verification/confirm"), std::move(options));
    requireSuccess(reply);
    const QString token = json_fields::text(reply, "emailVerificationToken");
    // Trimmed for the check alone; the token is returned as received.
    if (token.trimmed().isEmpty()) {
        throw invalidEmailAuthResponse();
    }
    co_return token;
}

QCoro::Task<void> requestRecovery(std::shared_ptr<BackendHttpClient> client, Json body)
{
    BackendPostOptions options{.authenticated = false, .body = std::move(body), .repeat = kRepeat};
    // The reply is not looked at: the caller learns only that the request did not fail.
    co_await client->post(QStringLiteral("/api/auth/password-recovery/code/request"), std::move(options));
}

// Changes the password, then ends the session that was current when the call began. A failed
// request or a reply without success throws before the session is touched.
QCoro::Task<void> confirmRecovery(std::shared_ptr<BackendHttpClient> client, Json body)
{
    const qint64 generation = AuthLocalSession::sessionGeneration();
    BackendPostOptions options{.authenticated = false, .body = std::move(body), .repeat = kRepeat};
    const Json reply =
        co_await client->post(QStringLiteral("/api/auth/password-recovery/code/confirm"), std::move(options));
    requireSuccess(reply);
    if (AuthLocalSession::sessionGeneration() != generation) {
        // The password has changed all the same, and that is what the user must read. The
        // session that took over meanwhile is not this call's to end: the session boundary
        // meets it when the backend refuses its tokens.
        co_return;
    }
    bool cleared = false;
    bool clearFailed = false;
    try {
        cleared = co_await AuthLocalSession::clearIfCurrent(generation);
    } catch (...) {
        clearFailed = true;
    }
    if (clearFailed) {
        // This code tells the caller that the password did change although the local clear failed.
        throw BackendApiException(0, QStringLiteral("PASSWORD_CHANGED_LOCAL_CLEAR_FAILED"), QString());
    }
    // The clear raises the generation by one, from 5 to 6. At 7 something else has changed the
    // session since, and notifying would publish the login epoch current now, which may belong to
    // a newer sign-in.
    if (cleared && AuthLocalSession::sessionGeneration() == generation + 1) {
        AuthLocalSession::notifyTerminalInvalidation();
    }
}

} // namespace

// Lenient on purpose of its result: the code request has already succeeded, so missing or unusable
// fields keep the struct's defaults instead of throwing.
EmailCodeDelivery EmailCodeDelivery::fromJson(const nlohmann::ordered_json &reply)
{
    EmailCodeDelivery delivery;
    if (!reply.is_object()) {
        return delivery;
    }
    if (const auto sent = json_fields::boolean(reply, "codeSent")) {
        delivery.codeSent = *sent;
    }
    const auto seconds = json_fields::integer(reply, "retryAfterSeconds");
    // Accepts zero up to one day: 60 becomes 60000 ms, while -1 or 86401 leaves the default. The
    // upper bound also keeps the multiplication far from overflow.
    if (seconds && *seconds >= 0 && *seconds <= 86400) {
        delivery.retryAfter = Milliseconds(*seconds * 1000);
    }
    return delivery;
}

BackendEmailAuthService::BackendEmailAuthService(BackendHttpClientOptions clientOptions)
    : _client(std::make_shared<BackendHttpClient>(std::move(clientOptions)))
{
}

QCoro::Task<EmailCodeDelivery> BackendEmailAuthService::requestEmailVerification(QString email)
{
    return requestCode(_client, emailBody(email));
}

QCoro::Task<QString> BackendEmailAuthService::confirmEmailVerification(QString code, QString email)
{
    Json body = emailBody(email);
    body["code"] = code.toStdString();
    return confirmCode(_client, std::move(body));
}

QCoro::Task<void> BackendEmailAuthService::requestPasswordRecovery(QString email)
{
    return requestRecovery(_client, emailBody(email));
}

QCoro::Task<void> BackendEmailAuthService::confirmPasswordRecovery(QString code, QString email, QString newPassword)
{
    Json body = emailBody(email);
    // The code and the new password go out as typed; only the e-mail is normalised.
    body["code"] = code.toStdString();
    body["newPassword"] = newPassword.toStdString();
    return confirmRecovery(_client, std::move(body));
}

} // namespace tovra
