#pragma once

#include "core/api/backend_api_exception.h"
#include "core/api/repeatable_calls.h"
#include "engine/async/scheduler.h"

#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tovra {

class BackendSession;

using Json = nlohmann::ordered_json;

struct BackendHttpClientOptions {
    // The refresh token, or nothing. Default: the session's refresh token.
    std::function<QCoro::Task<std::optional<QString>>()> refreshTokenProvider = nullptr;
    // Clears the local session. Default: the session's clear of the call's generation.
    std::function<QCoro::Task<void>()> sessionClearer = nullptr;
    // Announces that the backend ended the session. Default: the session's notification.
    std::function<void()> sessionInvalidationNotifier = nullptr;
    // Applies to the arrival of the reply head, and again to reading the body.
    std::optional<Milliseconds> timeout = std::nullopt;
    // Another origin than the one fixed into the build (tests, the benchmark).
    std::optional<QString> baseUrl = std::nullopt;
    // The session whose tokens authenticated calls carry. Default: the installed one
    // (installBackendSession). Must outlive the client's calls.
    BackendSession *session = nullptr;
};

// Inside a coroutine, name the options before the co_await: g++ 12 destroys a
// braced temporary of a co_await expression too early.
struct BackendPostOptions {
    bool authenticated = true;
    std::optional<Json> body = std::nullopt;
    BackendRepeat repeat = BackendRepeat::newOperation;
};

// The client of the account backend: a JSON object goes out, a JSON object comes
// back, every failure is a BackendApiException. Authenticated calls carry the
// session's bearer token and the generation they started under; a 401 refreshes the
// token pair once (one refresh in flight per origin and generation) and retries once.
//
// Redirects are never followed (the bearer token must not reach another origin) and
// TLS errors are never ignored. Tokens and bodies are never logged.
//
// A call made with BackendRepeat::sameRequestSameKey that is made again with the same
// request while its answer may be lost carries the first attempt's Idempotency-Key
// (RepeatableCalls): the owner of a screen's client makes the user's repeat the same
// operation by keeping that client while the screen offers the call again.
//
// Calls in flight keep what they use alive, so the client may be destroyed while
// they run; their results still arrive.
class BackendHttpClient {
public:
    static constexpr Milliseconds kDefaultTimeout{20000};
    // A reply whose body passes this is cut off while it is read: RESPONSE_TOO_LARGE.
    static constexpr qint64 kMaxResponseBytes = 8 * 1024 * 1024;

    explicit BackendHttpClient(BackendHttpClientOptions options = {});
    ~BackendHttpClient();
    BackendHttpClient(const BackendHttpClient &) = delete;
    BackendHttpClient &operator=(const BackendHttpClient &) = delete;

    QCoro::Task<Json> get(QString path, bool authenticated = true);
    QCoro::Task<Json> post(QString path, BackendPostOptions options = {});
    QCoro::Task<Json> put(QString path, Json body, BackendRepeat repeat = BackendRepeat::newOperation);
    QCoro::Task<Json> deleteResource(QString path, BackendRepeat repeat = BackendRepeat::newOperation);

    // Requests of this client's repeatable calls whose answer may be lost (tests).
    int repeatableCallsPending() const;

    // The normalised origin requests go to.
    QString baseUrl() const;
    Milliseconds timeout() const;

    // The origin fixed into the build, or the one a test put in its place.
    static QString defaultOrigin();
    // Points every client made afterwards without a baseUrl at `origin`; nothing restores the built-in one.
    static void setDefaultOriginForTests(std::optional<QString> origin);
    // Requests of every client that have started and not yet ended; a test waits for
    // none before its clock and fakes go.
    static int requestsInFlight();

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

} // namespace tovra
