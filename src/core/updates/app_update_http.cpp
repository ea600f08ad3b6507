/*
 * Fetches one address over HTTP as coroutines: get() sends the request and waits for the head, and
 * the response it returns then hands out the body in chunks. Both waits suspend on the reply's
 * signals and run under a time limit, after which the transfer is cancelled and a network
 * exception thrown. The response shares ownership of the network manager, so it may outlive the
 * client that made it. Judging the status code is left to the caller.
 */
#include "core/updates/app_update_http.h"

#include "core/api/reply_body_limit.h"
#include "core/updates/app_update_errors.h"
#include "engine/async/with_timeout.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <coroutine>
#include <utility>

namespace tovra {

namespace {

// The attribute stays invalid until a status line has been received, so this also tells a reply
// that failed before its head from one that was answered.
bool headArrived(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Wakes the waiting coroutine on the first of two signals of the reply.
struct ReplyWaitState {
    std::coroutine_handle<> waiter;
    QMetaObject::Connection first;
    QMetaObject::Connection finished;

    void wake()
    {
        // Both connections go before the resume, because resuming can end the coroutine and
        // destroy this state with its frame. Nothing here may touch a member after h.resume().
        QObject::disconnect(first);
        QObject::disconnect(finished);
        if (auto h = std::exchange(waiter, {})) {
            h.resume();
        }
    }
};

enum class WaitFor { head, data };

// Plain pointers only: the state lives in the waiting coroutine's frame.
struct ReplyAwaiter {
    QNetworkReply *reply;
    ReplyWaitState *state;
    WaitFor what;

    bool await_ready() const
    {
        // A finished reply sends no further signal, so suspending on it would wait for nothing.
        if (reply->isFinished()) {
            return true;
        }
        return what == WaitFor::head ? headArrived(reply) : reply->bytesAvailable() > 0;
    }
    void await_suspend(std::coroutine_handle<> h)
    {
        state->waiter = h;
        ReplyWaitState *s = state;
        if (what == WaitFor::head) {
            state->first = QObject::connect(reply, &QNetworkReply::metaDataChanged, [s] { s->wake(); });
        } else {
            state->first = QObject::connect(reply, &QIODevice::readyRead, [s] { s->wake(); });
        }
        // Connected for both kinds of wait: a transfer that fails, or a body with no more data,
        // ends without the first signal.
        state->finished = QObject::connect(reply, &QNetworkReply::finished, [s] { s->wake(); });
    }
    void await_resume() const noexcept {}
};

// The reply is kept alive by the caller's QPointer check: an aborted reply
// finishes at once, which ends this wait too.
QCoro::Task<void> waitFor(QNetworkReply *reply, WaitFor what)
{
    ReplyWaitState state;
    co_await ReplyAwaiter{reply, &state, what};
}

QString failureText(QNetworkReply *reply)
{
    const QString text = reply->errorString();
    return text.isEmpty() ? QStringLiteral("Update request failed") : text;
}

} // namespace

UpdateHttpResponse::UpdateHttpResponse(std::shared_ptr<QNetworkAccessManager> manager, QNetworkReply *reply)
    : _manager(std::move(manager))
    , _reply(reply)
{
}

UpdateHttpResponse::~UpdateHttpResponse()
{
    cancel();
    if (_reply) {
        // Deferred deletion, because this destructor can run in a coroutine resumed from one of
        // the reply's own signals.
        _reply->deleteLater();
    }
}

int UpdateHttpResponse::status() const
{
    // 0 stands for a reply that is gone or has no status yet, so a comparison with 200 fails for
    // both.
    return _reply ? _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

std::optional<qint64> UpdateHttpResponse::contentLength() const
{
    if (!_reply) {
        return std::nullopt;
    }
    const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid()) {
        return std::nullopt;
    }
    return length.toLongLong();
}

void UpdateHttpResponse::cancel()
{
    // Set before the abort, which emits finished at once: a nextChunk() woken by it must see the
    // flag and report the end of the body instead of a broken transfer.
    _cancelled = true;
    if (_reply && !_reply->isFinished()) {
        _reply->abort();
    }
}

QCoro::Task<std::optional<QByteArray>> UpdateHttpResponse::nextChunk(Milliseconds limit)
{
    while (true) {
        if (_cancelled || !_reply) {
            co_return std::nullopt;
        }
        // Buffered bytes are handed out before the finished check, otherwise data that came with
        // the end of the transfer would be lost.
        if (_reply->bytesAvailable() > 0) {
            co_return _reply->read(kChunkBytes);
        }
        if (_reply->isFinished()) {
            // Only bodies of 200 replies are read, so any error here is a broken transfer.
            if (_reply->error() != QNetworkReply::NoError) {
                throw AppUpdateNetworkException(failureText(_reply));
            }
            co_return std::nullopt;
        }
        bool timedOut = false;
        try {
            co_await withTimeout(waitFor(_reply, WaitFor::data), limit, Scheduler::instance());
        } catch (const TimeoutError &) {
            timedOut = true;
        }
        if (timedOut) {
            cancel();
            throw AppUpdateNetworkException(QStringLiteral("Update download stalled"));
        }
    }
}

// Responses hold this pointer too, so the last owner may let go inside a signal handler; the
// manager is therefore deleted from the event loop.
UpdateHttpClient::UpdateHttpClient()
    : _manager(new QNetworkAccessManager(), [](QNetworkAccessManager *manager) { manager->deleteLater(); })
{
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

UpdateHttpClient::~UpdateHttpClient() = default;

QCoro::Task<std::unique_ptr<UpdateHttpResponse>> UpdateHttpClient::get(QUrl url, Milliseconds headLimit)
{
    QNetworkRequest request(url);
    // A redirect could lead anywhere; the update service answers at its own address or not at all.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Sizes are checked on the bytes as sent; a compressed body would slip past them.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply *reply = _manager->get(request);
    ReplyBodyLimit::boundReadBuffer(reply, UpdateHttpResponse::kChunkBytes);
    // From here the response owns the reply, so the throws below also abort and release it.
    auto response = std::make_unique<UpdateHttpResponse>(_manager, reply);

    bool timedOut = false;
    try {
        co_await withTimeout(waitFor(reply, WaitFor::head), headLimit, Scheduler::instance());
    } catch (const TimeoutError &) {
        timedOut = true;
    }
    if (timedOut) {
        response->cancel();
        throw AppUpdateNetworkException(QStringLiteral("Update request timed out"));
    }
    // The wait also ends when the reply finishes without a head, as with a refused connection. An
    // answer such as 404 has a head and is returned as a normal response.
    if (!headArrived(reply)) {
        const QString text = failureText(reply);
        throw AppUpdateNetworkException(text);
    }
    co_return response;
}

} // namespace tovra
