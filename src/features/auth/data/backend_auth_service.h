#pragma once

#include "core/api/backend_http_client.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tovra {

// A sign-in, registration or restore that succeeded; everything it brought is in
// the session store.
struct BackendAuthResult {};

// Sign-in, registration, session restore and sign-out against "/api/auth/".
// Holds nothing but its client, so calls may overlap; the session generation
// decides which result may be stored.
class BackendAuthService {
public:
    // Options other than the defaults only for tests.
    explicit BackendAuthService(BackendHttpClientOptions clientOptions = {});

    QCoro::Task<BackendAuthResult> login(QString email, QString password);
    // ("register" is reserved in C++.)
    QCoro::Task<BackendAuthResult> registerAccount(QString email, std::optional<QString> emailVerificationToken,
                                                   QString password, QString username);
    QCoro::Task<BackendAuthResult> restoreSession();
    // Whether the backend accepted the sign-out; the local session is cleared either way.
    // A sign-out the backend did not answer is owed while its saved sign-in could not
    // be removed (see AuthLocalSession::clear).
    QCoro::Task<bool> logout();
    // Sends an owed sign-out again with the ended session's own token; true when
    // there was one and the backend has it now.
    QCoro::Task<bool> retryOwedSignOut();

private:
    BackendHttpClientOptions _clientOptions;
    // Shared with the calls in flight, which may outlive this service.
    std::shared_ptr<BackendHttpClient> _client;
};

} // namespace tovra
