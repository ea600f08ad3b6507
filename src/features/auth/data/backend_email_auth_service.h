#pragma once

#include "core/api/backend_http_client.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tovra {

struct EmailCodeDelivery {
    // The backend's word on whether a new e-mail went out; nothing when it did not say.
    std::optional<bool> codeSent;
    // How long to wait before asking for another code.
    Milliseconds retryAfter{300000};

    // "codeSent" when a JSON boolean; "retryAfterSeconds" when an integer from 0 to
    // 86400, else 300 seconds.
    static EmailCodeDelivery fromJson(const nlohmann::ordered_json &reply);
};

// E-mail codes for registration and for password recovery.
class BackendEmailAuthService {
public:
    explicit BackendEmailAuthService(BackendHttpClientOptions clientOptions = {});

    QCoro::Task<EmailCodeDelivery> requestEmailVerification(QString email);
    // The e-mail verification token, as received.
    QCoro::Task<QString> confirmEmailVerification(QString code, QString email);
    QCoro::Task<void> requestPasswordRecovery(QString email);
    // A changed password ends the local session everywhere in the application.
    QCoro::Task<void> confirmPasswordRecovery(QString code, QString email, QString newPassword);

private:
    std::shared_ptr<BackendHttpClient> _client;
};

} // namespace tovra
