/*
 * Turns each family operation into one backend request and its answer into the types of
 * family_models. Changes carry the repeat mode, through repeatable() for posts and kRepeat
 * directly for put and delete; reads do not. Operations that return something parse the answer
 * with the matching fromJson, while those returning nothing go through ignoringBody(). Each
 * request copies the shared client into its coroutine first, so the service object itself is not
 * needed once the request is waiting.
 */
#include "features/subscription/data/family_api_service.h"

#include <QUrl>

namespace tovra {

namespace {
using Json = nlohmann::ordered_json;
const QString kFamilyPath = QStringLiteral("/api/family");
// Every change of the family is offered again by its screen after a failure: the
// same request again is the same change.
constexpr BackendRepeat kRepeat = BackendRepeat::sameRequestSameKey;

// Without an argument the options carry no body, as create() and leave() need.
BackendPostOptions repeatable(std::optional<Json> body = std::nullopt)
{
    BackendPostOptions options;
    options.body = std::move(body);
    options.repeat = kRepeat;
    return options;
}

// For the calls whose answer is not read: any 2xx answer is success, also one whose
// JSON is not an object (which the client reports as INVALID_RESPONSE).
QCoro::Task<void> ignoringBody(QCoro::Task<Json> call)
{
    try {
        co_await std::move(call);
    } catch (const BackendApiException &error) {
        // Only the pair of status 0 and INVALID_RESPONSE is swallowed. An HTTP error whose body
        // happens to carry the same code has a non-zero status and is rethrown, so a refused
        // change is not taken for success.
        if (error.statusCode() != 0 || error.code() != QLatin1String("INVALID_RESPONSE")) {
            throw;
        }
    }
}
} // namespace

FamilyApiService::FamilyApiService(BackendHttpClientOptions clientOptions)
    : _client(std::make_shared<BackendHttpClient>(std::move(clientOptions)))
{
}

QString FamilyApiService::_pathWithId(const QString &prefix, const QString &id)
{
    // Encoding keeps an id from altering the path: "a/b c" becomes "a%2Fb%20c". The encoded bytes
    // are plain ASCII, so fromLatin1 loses nothing. A blank id leaves just the prefix.
    return prefix + QString::fromLatin1(QUrl::toPercentEncoding(id.trimmed()));
}

QCoro::Task<FamilySnapshot> FamilyApiService::getMine()
{
    // This copy lives in the coroutine frame and keeps the client alive until the answer arrives,
    // even if the service goes away first.
    const std::shared_ptr<BackendHttpClient> client = _client;
    const Json answer = co_await client->get(kFamilyPath);
    co_return FamilySnapshot::fromJson(answer);
}

QCoro::Task<std::optional<FamilySnapshot>> FamilyApiService::getMineOrNull()
{
    try {
        // The co_await must stay inside the try, since returning the task itself would let its
        // exception pass this handler by.
        co_return co_await getMine();
    } catch (const BackendApiException &error) {
        // Both status and code must match: a 404 with another code is still a failure and must not
        // read as "no family".
        if (error.statusCode() != 404 || error.code() != QLatin1String("FAMILY_NOT_FOUND")) {
            throw;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<FamilySnapshot> FamilyApiService::create()
{
    const std::shared_ptr<BackendHttpClient> client = _client;
    const Json answer = co_await client->post(kFamilyPath, repeatable());
    co_return FamilySnapshot::fromJson(answer);
}

QCoro::Task<void> FamilyApiService::close()
{
    const std::shared_ptr<BackendHttpClient> client = _client;
    co_await ignoringBody(client->deleteResource(kFamilyPath, kRepeat));
}

QCoro::Task<void> FamilyApiService::leave()
{
    const std::shared_ptr<BackendHttpClient> client = _client;
    co_await ignoringBody(client->post(QStringLiteral("/api/family/leave"), repeatable()));
}

QCoro::Task<QList<IncomingFamilyInvitation>> FamilyApiService::incoming()
{
    const std::shared_ptr<BackendHttpClient> client = _client;
    const Json answer = co_await client->get(QStringLiteral("/api/family/invitations/incoming"));
    co_return IncomingFamilyInvitation::listFromJson(answer);
}

QCoro::Task<FamilyInvitationResult> FamilyApiService::invite(QString email)
{
    // Trimmed and lower-cased before sending, so " Foo@Bar " and "foo@bar" make the same request
    // body. currentMember() in family_models also compares addresses in lower case.
    BackendPostOptions options = repeatable(Json::object({{"email", email.trimmed().toLower().toStdString()}}));
    const std::shared_ptr<BackendHttpClient> client = _client;
    const Json answer = co_await client->post(QStringLiteral("/api/family/invitations"), options);
    co_return FamilyInvitationResult::fromJson(answer);
}

QCoro::Task<FamilySnapshot> FamilyApiService::acceptById(QString invitationId)
{
    // In a JSON body the id needs no percent-encoding, and unlike the ids put into paths it is
    // sent untrimmed.
    BackendPostOptions options = repeatable(Json::object({{"invitationId", invitationId.toStdString()}}));
    const std::shared_ptr<BackendHttpClient> client = _client;
    const Json answer = co_await client->post(QStringLiteral("/api/family/invitations/accept"), options);
    co_return FamilySnapshot::fromJson(answer);
}

QCoro::Task<void> FamilyApiService::decline(QString invitationId)
{
    BackendPostOptions options = repeatable(Json::object({{"invitationId", invitationId.toStdString()}}));
    const std::shared_ptr<BackendHttpClient> client = _client;
    co_await ignoringBody(client->post(QStringLiteral("/api/family/invitations/decline"), options));
}

QCoro::Task<FamilySnapshot> FamilyApiService::removeMember(QString memberId)
{
    const std::shared_ptr<BackendHttpClient> client = _client;
    const QString path = _pathWithId(QStringLiteral("/api/family/members/"), memberId);
    const Json answer = co_await client->deleteResource(path, kRepeat);
    co_return FamilySnapshot::fromJson(answer);
}

QCoro::Task<FamilySnapshot> FamilyApiService::setAllocation(QString memberId, int connectionLimit)
{
    const std::shared_ptr<BackendHttpClient> client = _client;
    const QString path = _pathWithId(QStringLiteral("/api/family/allocations/"), memberId);
    // Named first: g++ 12 rejects a braced list of string literals inside a co_await expression.
    Json body = Json::object();
    // Sent as given, zero and negative values included; no range is checked on this side.
    body["connectionLimit"] = connectionLimit;
    const Json answer = co_await client->put(path, std::move(body), kRepeat);
    co_return FamilySnapshot::fromJson(answer);
}

QCoro::Task<FamilySnapshot> FamilyApiService::clearAllocation(QString memberId)
{
    const std::shared_ptr<BackendHttpClient> client = _client;
    const QString path = _pathWithId(QStringLiteral("/api/family/allocations/"), memberId);
    // Deletes the same resource that setAllocation() puts, so both must build the path alike. The
    // answer is again read as the whole family.
    const Json answer = co_await client->deleteResource(path, kRepeat);
    co_return FamilySnapshot::fromJson(answer);
}

} // namespace tovra
