// The backend client of the reply targets: every call answers with the reply under
// test, through the real decoding, so the services read it as they would a reply
// off the network.
#include "bench/fuzz/backend_reply_support.h"

namespace tovra {

namespace {

QCoro::Task<Json> answer()
{
    co_return decodeBackendReply(fuzz::currentReply());
}

} // namespace

BackendHttpClient::BackendHttpClient(BackendHttpClientOptions) {}

BackendHttpClient::~BackendHttpClient() = default;

QCoro::Task<Json> BackendHttpClient::get(QString, bool)
{
    return answer();
}

QCoro::Task<Json> BackendHttpClient::post(QString, BackendPostOptions)
{
    return answer();
}

QCoro::Task<Json> BackendHttpClient::put(QString, Json, BackendRepeat)
{
    return answer();
}

QCoro::Task<Json> BackendHttpClient::deleteResource(QString, BackendRepeat)
{
    return answer();
}

QString BackendHttpClient::baseUrl() const
{
    return QStringLiteral("https://backend.example.org");
}

} // namespace tovra
