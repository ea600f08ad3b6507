#pragma once

#include "core/api/backend_http_client.h"
#include "features/subscription/data/family_models.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tovra {

// The backend's family resource, one request per operation, nothing kept.
// Backend failures arrive unchanged as BackendApiException; malformed answers as
// FamilyFormatException or FamilyTypeError.
class FamilyApiService {
public:
    explicit FamilyApiService(BackendHttpClientOptions clientOptions = {});

    QCoro::Task<FamilySnapshot> getMine();
    // None when the user has no family (404 "FAMILY_NOT_FOUND").
    QCoro::Task<std::optional<FamilySnapshot>> getMineOrNull();
    QCoro::Task<FamilySnapshot> create();
    QCoro::Task<void> close();
    QCoro::Task<void> leave();
    QCoro::Task<QList<IncomingFamilyInvitation>> incoming();
    QCoro::Task<FamilyInvitationResult> invite(QString email);
    QCoro::Task<FamilySnapshot> acceptById(QString invitationId);
    QCoro::Task<void> decline(QString invitationId);
    QCoro::Task<FamilySnapshot> removeMember(QString memberId);
    QCoro::Task<FamilySnapshot> setAllocation(QString memberId, int connectionLimit);
    QCoro::Task<FamilySnapshot> clearAllocation(QString memberId);

private:
    // `prefix` followed by the trimmed id, percent-encoded as one path segment.
    static QString _pathWithId(const QString &prefix, const QString &id);

    std::shared_ptr<BackendHttpClient> _client;
};

} // namespace tovra
