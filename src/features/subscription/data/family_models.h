#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace tovra {

// A family answer without a required member ("Missing <key>") or with the wrong
// shape ("Invalid family snapshot", "Invalid family invitation"). Never shown.
class FamilyFormatException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A family answer member of the wrong JSON type.
class FamilyTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Dates are local time. The derived questions read the scheduler's local clock.
struct FamilyRecord {
    QString id;
    QString ownerUserId;
    QString status;
    std::optional<QDateTime> compositionLockedUntil;
    std::optional<QDateTime> closedAt;
    QDateTime createdAt;
    QDateTime updatedAt;

    static FamilyRecord fromJson(const nlohmann::ordered_json &object);
    // No member can be added until compositionLockedUntil.
    bool isCompositionLocked() const;
};

// A member or an outgoing invitation (its id also names the invitation).
struct FamilyMemberRecord {
    QString id;
    QString familyId;
    QString userId; // empty for an invitation not yet accepted
    QString email;
    QString role;
    QString status;
    std::optional<QDateTime> inviteExpiresAt;
    std::optional<QDateTime> acceptedAt;
    std::optional<QDateTime> removedAt;
    QDateTime createdAt;
    QDateTime updatedAt;

    static FamilyMemberRecord fromJson(const nlohmann::ordered_json &object);
    bool isActive() const;
    bool isOwner() const;
    // Active, or invited with an invitation that has not expired.
    bool isLive() const;
};

struct FamilyAllocationRecord {
    QString memberId;
    int connectionLimit = 0;
    QDateTime createdAt;
    QDateTime updatedAt;

    static FamilyAllocationRecord fromJson(const nlohmann::ordered_json &object);
};

struct FamilySnapshot {
    FamilyRecord family;
    QList<FamilyMemberRecord> members;
    QList<FamilyAllocationRecord> allocations;

    static FamilySnapshot fromJson(const nlohmann::ordered_json &object);
    QList<FamilyMemberRecord> liveMembers() const;
    // The signed-in user's active member record: by user id when one is given,
    // else by e-mail (letter case and blanks aside).
    std::optional<FamilyMemberRecord> currentMember(const QString &userId, const QString &email) const;
    std::optional<FamilyAllocationRecord> allocationFor(const QString &memberId) const;
};

// An invitation addressed to the signed-in user.
struct IncomingFamilyInvitation {
    FamilyMemberRecord member;
    QString ownerEmail;

    static IncomingFamilyInvitation fromJson(const nlohmann::ordered_json &object);
    // The "items" of the incoming-invitations answer; every item must be an object.
    static QList<IncomingFamilyInvitation> listFromJson(const nlohmann::ordered_json &answer);
};

struct FamilyInvitationResult {
    FamilyMemberRecord member;
    QString inviteToken; // never logged or shown
    QDateTime expiresAt;

    static FamilyInvitationResult fromJson(const nlohmann::ordered_json &object);
};

} // namespace tovra
