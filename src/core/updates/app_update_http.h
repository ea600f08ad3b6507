#pragma once

#include "engine/async/scheduler.h"

#include <QByteArray>
#include <QPointer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tovra {

// One GET of the update service whose body is read chunk by chunk, each chunk
// under its own deadline. Destroying it cancels whatever is left of the body.
class UpdateHttpResponse {
public:
    UpdateHttpResponse(std::shared_ptr<QNetworkAccessManager> manager, QNetworkReply *reply);
    ~UpdateHttpResponse();
    UpdateHttpResponse(const UpdateHttpResponse &) = delete;
    UpdateHttpResponse &operator=(const UpdateHttpResponse &) = delete;

    int status() const;
    // The Content-Length the server stated, if any.
    std::optional<qint64> contentLength() const;

    // The next piece of the body (at most kChunkBytes), or nothing at its end.
    // Throws AppUpdateNetworkException when the connection fails or no data
    // arrives within `limit`.
    QCoro::Task<std::optional<QByteArray>> nextChunk(Milliseconds limit);
    // Stops the transfer; later reads report the end of the body.
    void cancel();

    static constexpr qint64 kChunkBytes = 64 * 1024;

private:
    std::shared_ptr<QNetworkAccessManager> _manager;
    QPointer<QNetworkReply> _reply;
    bool _cancelled = false;
};

// The updater's one HTTP client, for the manifest and the installers. Redirects
// are never followed, TLS errors never ignored, nothing is cached and the body is
// never compressed (its size is what the limits apply to).
class UpdateHttpClient {
public:
    UpdateHttpClient();
    ~UpdateHttpClient();
    UpdateHttpClient(const UpdateHttpClient &) = delete;
    UpdateHttpClient &operator=(const UpdateHttpClient &) = delete;

    // Completes once the status line and headers are in. Throws
    // AppUpdateNetworkException when the connection fails or they do not arrive
    // within `headLimit`.
    QCoro::Task<std::unique_ptr<UpdateHttpResponse>> get(QUrl url, Milliseconds headLimit);

private:
    std::shared_ptr<QNetworkAccessManager> _manager;
};

} // namespace tovra
