/*
 * Sends JSON calls to the backend for a session and recovers once from a rejected access token. A
 * public call enters startCall, which holds the shared Core, then send, which adds the headers,
 * and performRequest, which does the network part. When a signed-in call gets a 401, concurrent
 * callers share one token refresh and each repeats its request once. The session generation is
 * compared again after waits, so a result for a replaced session becomes an error. The
 * process-wide tables and counters have no lock, so calls belong on one thread.
 */
#include "core/api/backend_http_client.h"

#include "core/api/backend_reply_decoding.h"
#include "core/api/json_fields.h"
#include "core/api/reply_body_limit.h"
#include "platform/bounded_json.h"

#include "engine/async/shared_task.h"
#include "engine/async/with_timeout.h"
#include "core/api/backend_session.h"
#include "platform/platform_services.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>

#include <coroutine>
#include <exception>
#include <utility>
#include <vector>

#ifndef TOVRA_BACKEND_ORIGIN
#error "TOVRA_BACKEND_ORIGIN must be fixed at build time"
#endif

namespace tovra {

namespace {

Q_LOGGING_CATEGORY(lcBackend, "tovra.backend", QtInfoMsg)

using Header = std::pair<QByteArray, QByteArray>;
using Headers = std::vector<Header>;
using RawReply = BackendRawReply;

std::optional<QString> &originOverride()
{
    static std::optional<QString> origin;
    return origin;
}

QString normalizedBaseUrl(const QString &origin)
{
    QString url = origin.trimmed();
    // Paths start with a slash, so the base must not end with one: "host/" and "/api" join as
    // "host/api".
    if (url.endsWith(QLatin1Char('/'))) {
        url.chop(1);
    }
    return url;
}

QString normalizedPath(const QString &path)
{
    QString result = path.trimmed();
    if (result.isEmpty()) {
        return QStringLiteral("/");
    }
    if (!result.startsWith(QLatin1Char('/'))) {
        result.prepend(QLatin1Char('/'));
    }
    return result;
}

BackendApiException localError(int status, const char *code, const char *message)
{
    return BackendApiException(status, QString::fromLatin1(code), QString::fromLatin1(message));
}

BackendApiException sessionExpired()
{
    return localError(401, "AUTH_SESSION_EXPIRED", "Backend session has expired");
}

BackendApiException refreshTokenMissing()
{
    return localError(401, "AUTH_SESSION_EXPIRED", "Backend refresh token is missing");
}

// Stands in when no session is installed: nothing is signed in.
class NoBackendSession final : public BackendSession {
public:
    qint64 sessionGeneration() const override { return 0; }
    QCoro::Task<std::optional<QString>> accessToken() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> refreshToken() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> currentUserId() override { co_return std::nullopt; }
    QCoro::Task<void> storeRefreshReply(nlohmann::ordered_json, qint64) override { co_return; }
    // Reports success while the generation stays 0. invalidateSession then expects 1, finds 0 and
    // skips the notifier, so nothing is announced when nobody was signed in.
    QCoro::Task<bool> clearIfCurrent(qint64) override { co_return true; }
    void notifyTerminalInvalidation() override {}
};

// Returns a reference to the pointer itself, so installBackendSession can assign through it. The
// slot does not own the session.
BackendSession *&installedSessionSlot()
{
    static BackendSession *session = nullptr;
    return session;
}

BackendSession &sessionOrNone(BackendSession *session)
{
    static NoBackendSession none;
    if (session) {
        return *session;
    }
    BackendSession *installed = installedSessionSlot();
    return installed ? *installed : none;
}

std::optional<QString> trimmedOrNull(const std::optional<QString> &value)
{
    if (!value) {
        return std::nullopt;
    }
    QString trimmed = value->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

// A JSON value counts as text only when it is a string that is not blank.
QString nonBlankText(const Json &object, const char *field)
{
    return json_fields::text(object, field).trimmed();
}

QString newIdempotencyKey()
{
    // 16 random bytes become 32 hex characters, which are plain ASCII and fit a header value.
    return QString::fromLatin1(secureRandom().bytes(16).toHex());
}

// A waiting coroutine can be resumed from inside one of the reply's own signals. Deleting the
// reply there would destroy the sender during its emission, so deletion is left to the event loop.
struct DeleteLater {
    void operator()(QObject *object) const
    {
        if (object) {
            object->deleteLater();
        }
    }
};

// ---- waiting on a reply ----

bool headArrived(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

struct HeadWaitState {
    std::coroutine_handle<> waiter;
    QMetaObject::Connection head;
    QMetaObject::Connection finished;

    void wake()
    {
        // Either signal may come first. Both connections are cut and the handle is emptied before
        // resuming, so the coroutine cannot be resumed twice; once resumed it may end and take
        // this state with it, so nothing is touched afterwards.
        QObject::disconnect(head);
        QObject::disconnect(finished);
        if (auto h = std::exchange(waiter, {})) {
            h.resume();
        }
    }
};

// Plain pointers only: the state lives in the waiting coroutine's frame.
struct HeadAwaiter {
    QNetworkReply *reply;
    HeadWaitState *state;

    // A head or an end that is already there will not be signalled again, so waiting for it would
    // last until the timeout.
    bool await_ready() const { return reply->isFinished() || headArrived(reply); }
    void await_suspend(std::coroutine_handle<> h)
    {
        state->waiter = h;
        HeadWaitState *s = state;
        state->head = QObject::connect(reply, &QNetworkReply::metaDataChanged, [s] { s->wake(); });
        state->finished = QObject::connect(reply, &QNetworkReply::finished, [s] { s->wake(); });
    }
    void await_resume() const noexcept {}
};

// Completes when the status line and headers are in, or the reply ended without them.
QCoro::Task<void> waitForHead(QNetworkReply *reply)
{
    HeadWaitState state;
    co_await HeadAwaiter{reply, &state};
}

QCoro::Task<void> waitForFinished(QNetworkReply *reply)
{
    co_await reply;
}

// A failure below HTTP: connection, name resolution, TLS, proxy, or a reply cut
// off. Errors in the content/server ranges only mirror an HTTP status.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    // Qt numbers its connection and proxy errors below 200: HostNotFoundError (3) counts as a
    // transport failure, while ContentNotFoundError (203), the mirror of a 404, does not.
    return error != QNetworkReply::NoError && int(error) < 200;
}

} // namespace

// ---- the client's state, shared with its calls in flight ----

struct RefreshEntry {
    // Tells this refresh from a later one stored under the same key; refreshAccessToken compares
    // it before erasing.
    quint64 id;
    SharedTask<QString> refresh;
};
using RefreshTable = std::map<QString, RefreshEntry>;

struct BackendHttpClient::Core {
    QString baseUrl;
    std::unique_ptr<QNetworkAccessManager, DeleteLater> client;
    BackendSession *session = nullptr;
    std::function<QCoro::Task<std::optional<QString>>()> refreshTokenProvider;
    std::function<QCoro::Task<void>()> sessionClearer;
    std::function<void()> sessionInvalidationNotifier;
    Milliseconds timeout = kDefaultTimeout;
    bool usesDefaultRefreshTokenProvider = true;
    bool usesDefaultSessionClearer = true;
    RefreshTable refreshes;
    RepeatableCalls repeatable;
};

namespace {

using Core = BackendHttpClient::Core;

bool isCurrent(const Core &core, qint64 generation)
{
    return generation == core.session->sessionGeneration();
}

// One table per process for every client with the session store's refresh token.
RefreshTable &localRefreshes()
{
    // Two clients of one session would otherwise each spend the same refresh token at the same
    // time.
    static RefreshTable table;
    return table;
}

quint64 nextRefreshId()
{
    static quint64 id = 0;
    return ++id;
}

int g_requestsInFlight = 0;

// Counts by lifetime, so the counter drops on every way out of performRequest, exceptions
// included.
struct InFlight {
    InFlight() { ++g_requestsInFlight; }
    ~InFlight() { --g_requestsInFlight; }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

QCoro::Task<RawReply> performRequest(Core &core, QString method, QString path, std::optional<Json> body,
                                     Headers headers)
{
    const InFlight inFlight;
    RawReply result;
    // Failures are collected here rather than thrown at once, so that an unfinished reply can be
    // aborted before the error leaves.
    std::exception_ptr failure;
    bool timedOut = false;
    std::unique_ptr<QNetworkReply, DeleteLater> reply;
    std::optional<ReplyBodyLimit> limit;
    try {
        QNetworkRequest request(QUrl(core.baseUrl + path));
        // The bearer token must never follow a redirect to another origin.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        for (const Header &header : headers) {
            request.setRawHeader(header.first, header.second);
        }
        const QByteArray verb = method.toLatin1();
        if (body) {
            // Strict dumping throws on text that is not valid UTF-8, so such a body is never sent.
            const std::string text = body->dump(-1, ' ', false, Json::error_handler_t::strict);
            reply.reset(core.client->sendCustomRequest(request, verb, QByteArray::fromStdString(text)));
        } else if (verb == "GET") {
            reply.reset(core.client->get(request));
        } else {
            // An empty upload keeps "Content-Length: 0" and no Content-Type on a bodiless POST.
            reply.reset(core.client->sendCustomRequest(request, verb, QByteArray()));
        }

        limit.emplace(reply.get(), BackendHttpClient::kMaxResponseBytes);

        Scheduler &scheduler = Scheduler::instance();
        try {
            // Head and body each get the full timeout. With a limit of 20 s, a head that arrives
            // after 15 s still leaves 20 s for the body, so a call may take nearly twice the
            // limit.
            co_await withTimeout(waitForHead(reply.get()), core.timeout, scheduler);
            co_await withTimeout(waitForFinished(reply.get()), core.timeout, scheduler);
        } catch (const TimeoutError &) {
            timedOut = true;
        }
        // Tested before the reply's own error, so an oversized body is reported as such whatever
        // error the reply ended with.
        if (!timedOut && limit->exceeded()) {
            throw localError(0, "RESPONSE_TOO_LARGE", "Backend response exceeds 8 MiB");
        }
        if (!timedOut) {
            const QNetworkReply::NetworkError error = reply->error();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Only a missing HTTP answer is an error at this level. A 404 or 500 goes on as an
            // ordinary result with its status, and the caller decides what it means.
            if (isTransportFailure(error) || !status.isValid()) {
                const QString text = reply->errorString();
                throw BackendApiException(0, QStringLiteral("NETWORK_ERROR"),
                                          text.isEmpty() ? QStringLiteral("Network request failed") : text);
            }
            result.status = status.toInt();
            result.body = limit->takeBody();
            result.contentType = reply->rawHeader("Content-Type");
            result.requestIdHeader = reply->rawHeader("x-request-id");
            qCDebug(lcBackend).noquote() << method << path << result.status;
        }
    } catch (const BackendApiException &) {
        failure = std::current_exception();
    } catch (const std::exception &e) {
        failure = std::make_exception_ptr(
            BackendApiException(0, QStringLiteral("NETWORK_ERROR"), QString::fromUtf8(e.what())));
    } catch (...) {
        failure = std::make_exception_ptr(
            BackendApiException(0, QStringLiteral("NETWORK_ERROR"), QStringLiteral("Network request failed")));
    }
    if (timedOut) {
        // Ends the abandoned wait as well: abort() finishes the reply at once.
        reply->abort();
        qCDebug(lcBackend).noquote() << method << path << "timed out";
        failure = std::make_exception_ptr(localError(0, "NETWORK_TIMEOUT", "Backend request timed out"));
    } else if (failure && reply && !reply->isFinished()) {
        reply->abort();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

QCoro::Task<void> invalidateSession(Core &core, qint64 generation)
{
    if (!isCurrent(core, generation)) {
        throw BackendApiException::sessionChanged();
    }
    bool cleared = true;
    qint64 expected = generation;
    // The session's own clearer is expected to advance the generation by exactly one, while a
    // custom clearer must leave it unchanged. From generation 7 the default path announces the end
    // at 8; finding 9 means that another session has begun, and nothing is announced.
    if (core.usesDefaultSessionClearer) {
        expected = generation + 1;
        try {
            cleared = co_await core.session->clearIfCurrent(generation);
        } catch (...) {
            // A clearer that throws does not silence the announcement by itself; the generation
            // test below then decides alone.
            cleared = true;
        }
    } else {
        try {
            co_await core.sessionClearer();
            cleared = isCurrent(core, generation);
        } catch (...) {
            cleared = true;
        }
    }
    if (cleared && core.session->sessionGeneration() == expected && core.sessionInvalidationNotifier) {
        try {
            // A listener's exception stops here, so the caller still gets the 401 error that its
            // own code throws next.
            core.sessionInvalidationNotifier();
        } catch (...) {
            qCWarning(lcBackend) << "session invalidation listener failed";
        }
    }
}

QCoro::Task<QString> performRefresh(Core &core, qint64 generation)
{
    const QString refreshToken = trimmedOrNull(co_await core.refreshTokenProvider()).value_or(QString());
    // The session may have been replaced while the token was being read, and the token would then
    // belong to the wrong one.
    if (!isCurrent(core, generation)) {
        throw BackendApiException::sessionChanged();
    }
    if (refreshToken.isEmpty()) {
        co_await invalidateSession(core, generation);
        throw refreshTokenMissing();
    }

    QString accessToken;
    // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and
    // the session is ended after it.
    bool rejected = false;
    try {
        Json body = Json::object();
        body["refreshToken"] = refreshToken.toStdString();
        Headers headers{{"Accept", "application/json"}, {"Content-Type", "application/json"}};
        // Uses performRequest rather than send, so a 401 for the refresh itself cannot start
        // another refresh.
        const RawReply reply =
            co_await performRequest(core, QStringLiteral("POST"), QStringLiteral("/api/auth/refresh"), body, headers);
        if (!isCurrent(core, generation)) {
            throw BackendApiException::sessionChanged();
        }
        Json json = decodeBackendReply(reply);
        // Both tokens are checked before anything is stored. Storing a reply without a refresh
        // token would leave a session that cannot be renewed; this error has status 0, so the
        // current session is kept.
        for (const char *field : {"accessToken", "refreshToken"}) {
            if (nonBlankText(json, field).isEmpty()) {
                throw BackendApiException(0, QStringLiteral("INVALID_AUTH_RESPONSE"),
                                          QStringLiteral("Missing string field: ") + QLatin1String(field));
            }
        }
        accessToken = nonBlankText(json, "accessToken");
        // The generation goes along with the tokens and is compared once more afterwards, because
        // the session can change during the store as well.
        co_await core.session->storeRefreshReply(std::move(json), generation);
        if (!isCurrent(core, generation)) {
            throw BackendApiException::sessionChanged();
        }
    } catch (const BackendApiException &error) {
        // Only a 401 ends the session. A timeout, with status 0, is passed on and the user stays
        // signed in.
        if (error.statusCode() != 401) {
            throw;
        }
        rejected = true;
    }
    if (rejected) {
        co_await invalidateSession(core, generation);
        throw sessionExpired();
    }
    co_return accessToken;
}

QCoro::Task<QString> refreshAccessToken(Core &core, qint64 generation, QString rejectedToken)
{
    if (!isCurrent(core, generation)) {
        throw BackendApiException::sessionChanged();
    }
    const QString stored = trimmedOrNull(co_await core.session->accessToken()).value_or(QString());
    if (!isCurrent(core, generation)) {
        throw BackendApiException::sessionChanged();
    }

    QString token;
    // Example: two calls are rejected with token A, and the first one stores B. The second finds B
    // here and uses it without a refresh of its own.
    if (!stored.isEmpty() && stored != rejectedToken) {
        token = stored; // another call has refreshed already
    } else {
        RefreshTable &table = core.usesDefaultRefreshTokenProvider ? localRefreshes() : core.refreshes;
        // The generation is part of the key, so a new session never joins a refresh begun for the
        // old one.
        const QString key = core.baseUrl + QLatin1Char(':') + QString::number(generation);
        SharedTask<QString> refresh;
        quint64 id = 0;
        auto it = table.find(key);
        if (it != table.end()) {
            refresh = it->second.refresh;
            id = it->second.id;
        } else {
            id = nextRefreshId();
            // The refresh runs on the Core of the caller that started it. That caller waits for it
            // below, with startCall holding the Core meanwhile.
            refresh = SharedTask<QString>(performRefresh(core, generation));
            table.insert_or_assign(key, RefreshEntry{id, refresh});
        }
        std::exception_ptr failure;
        try {
            token = co_await refresh;
        } catch (...) {
            // Held back so that the table entry is removed after a failure too; otherwise later
            // calls would keep receiving the old error.
            failure = std::current_exception();
        }
        auto entry = table.find(key);
        // Of several waiters the first one erases the entry. If A and B waited on refresh 4 and a
        // refresh 5 has been entered since, B finds 5 instead of 4 and leaves it alone.
        if (entry != table.end() && entry->second.id == id) {
            table.erase(entry);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    co_return token;
}

QCoro::Task<Json> send(Core &core, QString method, QString path, bool authenticated, std::optional<Json> body,
                       bool allowRefresh, std::optional<QString> accessTokenOverride,
                       std::optional<QString> idempotencyKeyOverride, std::optional<qint64> sessionGeneration)
{
    // Fixed once for the whole call. The repeat after a refresh passes the same number, so it
    // cannot slip into a session that started in between.
    const qint64 generation = sessionGeneration.value_or(core.session->sessionGeneration());
    if (authenticated && !isCurrent(core, generation)) {
        throw BackendApiException::sessionChanged();
    }
    method = method.trimmed().toUpper();
    path = normalizedPath(path);

    std::optional<QString> idempotencyKey;
    if (method == QLatin1String("POST") || method == QLatin1String("PUT") || method == QLatin1String("PATCH") ||
        method == QLatin1String("DELETE")) {
        // A blank override counts as none, so a changing request always carries a key. GET gets
        // none.
        idempotencyKey = trimmedOrNull(idempotencyKeyOverride);
        if (!idempotencyKey) {
            idempotencyKey = newIdempotencyKey();
        }
    }

    Headers headers{{"Accept", "application/json"}};
    if (body) {
        headers.emplace_back("Content-Type", "application/json");
    }
    if (idempotencyKey) {
        headers.emplace_back("Idempotency-Key", idempotencyKey->toLatin1());
    }

    QString sentToken;
    if (authenticated) {
        if (accessTokenOverride) {
            sentToken = accessTokenOverride->trimmed();
        } else {
            sentToken = trimmedOrNull(co_await core.session->accessToken()).value_or(QString());
        }
        if (!isCurrent(core, generation)) {
            throw BackendApiException::sessionChanged();
        }
        // A signed-in call without a token is not sent at all: the session is ended first, then
        // the caller gets a 401 made here.
        if (sentToken.isEmpty()) {
            co_await invalidateSession(core, generation);
            throw localError(401, "AUTH_SESSION_REQUIRED", "Backend access token is missing");
        }
        headers.emplace_back("Authorization", QByteArray("Bearer ") + sentToken.toUtf8());
    }

    RawReply reply;
    std::exception_ptr failure;
    try {
        reply = co_await performRequest(core, method, path, body, headers);
    } catch (...) {
        // Kept until the session test below, so that even a network error is reported as a changed
        // session when the session is gone.
        failure = std::current_exception();
    }
    // Whatever came back belongs to a session that is gone.
    if (authenticated && !isCurrent(core, generation)) {
        throw BackendApiException::sessionChanged();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }

    Json result;
    // For a call that is not signed in, a 401 is an ordinary answer to decode; there is no token
    // to renew.
    if (!authenticated || reply.status != 401) {
        result = decodeBackendReply(reply);
    } else if (!allowRefresh) {
        // Reached when the repeat with the new token is rejected as well, so a further refresh
        // would not help.
        co_await invalidateSession(core, generation);
        throw sessionExpired();
    } else {
        const QString newToken = co_await refreshAccessToken(core, generation, sentToken);
        // Passing false for allowRefresh limits this recursion to one repeat. The idempotency key
        // stays the same, so both attempts carry the mark of one operation.
        result = co_await send(core, method, path, authenticated, body, false, newToken, idempotencyKey, generation);
    }
    co_return result;
}

// What makes two attempts the same call: the request and, signed in, the session.
// Kept as a digest: a body may hold a password.
QByteArray requestIdentity(const Core &core, const QString &method, const QString &path, bool authenticated,
                           const std::optional<Json> &body)
{
    QCryptographicHash identity(QCryptographicHash::Sha256);
    // Method and path are normalised just as send does it, so " post " with "api/x" and "POST"
    // with "/api/x" give the same digest.
    identity.addData(method.trimmed().toUpper().toUtf8() + ' ' + normalizedPath(path).toUtf8() + '\n');
    if (body) {
        // Unlike the strict dump in performRequest, this one replaces invalid UTF-8 instead of
        // throwing, because it runs outside startCall's try block.
        identity.addData(QByteArray::fromStdString(body->dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    if (authenticated) {
        // The same request made after signing in again is a different call and must not inherit
        // the old key.
        identity.addData('\n' + QByteArray::number(core.session->sessionGeneration()));
    }
    return identity.result();
}

// Holds the client's state for as long as the call runs.
QCoro::Task<Json> startCall(std::shared_ptr<Core> core, QString method, QString path, bool authenticated,
                            std::optional<Json> body, BackendRepeat repeat = BackendRepeat::newOperation)
{
    const bool repeatable = repeat == BackendRepeat::sameRequestSameKey;
    QByteArray identity;
    std::optional<QString> key;
    if (repeatable) {
        identity = requestIdentity(*core, method, path, authenticated, body);
        // The new key is only an offer; the one that keyFor returns is sent, and the same one is
        // settled below.
        key = core->repeatable.keyFor(identity, newIdempotencyKey());
    }
    Json result;
    std::exception_ptr failure;
    try {
        result = co_await send(*core, method, path, authenticated, body, true, std::nullopt, key, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (repeatable) {
        // Runs after success, with an empty failure, as well as after an error, so each key that
        // was taken is also settled.
        core->repeatable.settle(identity, *key, failure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

} // namespace

BackendHttpClient::BackendHttpClient(BackendHttpClientOptions options)
    : _core(std::make_shared<Core>())
{
    _core->baseUrl = normalizedBaseUrl(options.baseUrl.value_or(defaultOrigin()));
    _core->client.reset(new QNetworkAccessManager());
    _core->client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Both flags must be read before the callbacks are moved out of the options, as a moved-from
    // function no longer tells whether it was set.
    _core->usesDefaultRefreshTokenProvider = !options.refreshTokenProvider;
    _core->usesDefaultSessionClearer = !options.sessionClearer;
    // Resolved once, so a session installed later does not reach this client. The pointer is not
    // owned, and the session must outlive the client and its running calls.
    _core->session = &sessionOrNone(options.session);
    // The default callbacks capture the session pointer and not the Core: a Core holding callbacks
    // that share ownership of it would never be freed.
    BackendSession *session = _core->session;
    _core->refreshTokenProvider = options.refreshTokenProvider
                                      ? std::move(options.refreshTokenProvider)
                                      : std::function<QCoro::Task<std::optional<QString>>()>(
                                            [session] { return session->refreshToken(); });
    // May stay empty: invalidateSession calls it only when usesDefaultSessionClearer is false.
    _core->sessionClearer = std::move(options.sessionClearer);
    _core->sessionInvalidationNotifier = options.sessionInvalidationNotifier
                                             ? std::move(options.sessionInvalidationNotifier)
                                             : std::function<void()>([session] { session->notifyTerminalInvalidation(); });
    _core->timeout = options.timeout.value_or(kDefaultTimeout);
}

// Gives up only the client's own share of the Core; calls still running hold theirs and finish
// normally.
BackendHttpClient::~BackendHttpClient() = default;

BackendSession *installedBackendSession()
{
    return installedSessionSlot();
}

void installBackendSession(BackendSession *session)
{
    installedSessionSlot() = session;
}

QCoro::Task<Json> BackendHttpClient::get(QString path, bool authenticated)
{
    // Leaves repeat at newOperation, so a GET never enters the table of repeatable calls.
    return startCall(_core, QStringLiteral("GET"), std::move(path), authenticated, std::nullopt);
}

QCoro::Task<Json> BackendHttpClient::post(QString path, BackendPostOptions options)
{
    return startCall(_core, QStringLiteral("POST"), std::move(path), options.authenticated, std::move(options.body),
                     options.repeat);
}

QCoro::Task<Json> BackendHttpClient::put(QString path, Json body, BackendRepeat repeat)
{
    return startCall(_core, QStringLiteral("PUT"), std::move(path), true, std::move(body), repeat);
}

QCoro::Task<Json> BackendHttpClient::deleteResource(QString path, BackendRepeat repeat)
{
    return startCall(_core, QStringLiteral("DELETE"), std::move(path), true, std::nullopt, repeat);
}

int BackendHttpClient::repeatableCallsPending() const
{
    return _core->repeatable.pending();
}

QString BackendHttpClient::baseUrl() const
{
    return _core->baseUrl;
}

Milliseconds BackendHttpClient::timeout() const
{
    return _core->timeout;
}

QString BackendHttpClient::defaultOrigin()
{
    return originOverride().value_or(QStringLiteral(TOVRA_BACKEND_ORIGIN));
}

int BackendHttpClient::requestsInFlight()
{
    return g_requestsInFlight;
}

void BackendHttpClient::setDefaultOriginForTests(std::optional<QString> origin)
{
    // Affects only clients built afterwards, since each one copies its base URL on construction.
    // An empty optional brings back the build-time origin.
    originOverride() = std::move(origin);
}

} // namespace tovra
