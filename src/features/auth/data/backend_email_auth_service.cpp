#include "features/auth/data/backend_email_auth_service.h"

#include "features/auth/data/auth_local_session.h"

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

BackendApiException invalidEmailAuthResponse()
{
    return BackendApiException(0, QStringLiteral("INVALID_EMAIL_AUTH_RESPONSE"), QString());
}

void requireSuccess(const Json &reply)
{
    auto it = reply.find("success");
    if (it == reply.end() || !it->is_boolean() || !it->get<bool>()) {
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
    BackendPostOptions options{.authenticated = false, .body = std::move(body)};
    const Json reply = co_await client->post(QStringLiteral("/api/auth/email-verification/request"), std::move(options));
    co_return EmailCodeDelivery::fromJson(reply);
}

QCoro::Task<QString> confirmCode(std::shared_ptr<BackendHttpClient> client, Json body)
{
    BackendPostOptions options{.authenticated = false, .body = std::move(body)};
    const Json reply = co_await client->post(QStringLiteral("/api/auth/email-verification/confirm"), std::move(options));
    requireSuccess(reply);
    auto token = reply.find("emailVerificationToken");
    if (token == reply.end() || !token->is_string() ||
        QString::fromStdString(token->get<std::string>()).trimmed().isEmpty()) {
        throw invalidEmailAuthResponse();
    }
    co_return QString::fromStdString(token->get<std::string>());
}

QCoro::Task<void> requestRecovery(std::shared_ptr<BackendHttpClient> client, Json body)
{
    BackendPostOptions options{.authenticated = false, .body = std::move(body)};
    co_await client->post(QStringLiteral("/api/auth/password-recovery/code/request"), std::move(options));
}

QCoro::Task<void> confirmRecovery(std::shared_ptr<BackendHttpClient> client, Json body)
{
    const qint64 generation = AuthLocalSession::sessionGeneration();
    BackendPostOptions options{.authenticated = false, .body = std::move(body)};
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
        throw BackendApiException(0, QStringLiteral("PASSWORD_CHANGED_LOCAL_CLEAR_FAILED"), QString());
    }
    if (cleared && AuthLocalSession::sessionGeneration() == generation + 1) {
        AuthLocalSession::notifyTerminalInvalidation();
    }
}

} // namespace

EmailCodeDelivery EmailCodeDelivery::fromJson(const nlohmann::ordered_json &reply)
{
    EmailCodeDelivery delivery;
    if (!reply.is_object()) {
        return delivery;
    }
    auto sent = reply.find("codeSent");
    if (sent != reply.end() && sent->is_boolean()) {
        delivery.codeSent = sent->get<bool>();
    }
    auto retry = reply.find("retryAfterSeconds");
    if (retry != reply.end()) {
        std::optional<qint64> seconds;
        if (retry->is_number_unsigned()) {
            const auto value = retry->get<std::uint64_t>();
            if (value <= 86400) {
                seconds = qint64(value);
            }
        } else if (retry->is_number_integer()) {
            const auto value = retry->get<std::int64_t>();
            if (value >= 0 && value <= 86400) {
                seconds = value;
            }
        }
        if (seconds) {
            delivery.retryAfter = Milliseconds(*seconds * 1000);
        }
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
    body["code"] = code.toStdString();
    body["newPassword"] = newPassword.toStdString();
    return confirmRecovery(_client, std::move(body));
}

} // namespace tovra
