#include "features/subscription/data/family_models.h"

#include "app/app_strings.h"
#include "engine/async/scheduler.h"

#include <cmath>
#include <limits>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// The member reading of the family answers, kept together.

[[noreturn]] void missing(const char *key)
{
    throw FamilyFormatException(
        translateCurrentAppStringTemplate(QStringLiteral("Missing {0}"), {QString::fromLatin1(key)}).toStdString());
}

[[noreturn]] void wrongType(const char *key, const Json &value)
{
    throw FamilyTypeError(std::string("Family field ") + key + " is a " + value.type_name());
}

const Json *member(const Json &object, const char *key)
{
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

QString _requiredString(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        missing(key);
    }
    if (!value->is_string()) {
        wrongType(key, *value);
    }
    const QString text = QString::fromStdString(value->get<std::string>()).trimmed();
    if (text.isEmpty()) {
        missing(key);
    }
    return text;
}

QString optionalString(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        return {};
    }
    if (!value->is_string()) {
        wrongType(key, *value);
    }
    return QString::fromStdString(value->get<std::string>()).trimmed();
}

std::optional<QDateTime> _optionalDate(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    const QString text = QString::fromStdString(value->get<std::string>()).trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed.toLocalTime();
}

QDateTime _requiredDate(const Json &object, const char *key)
{
    const std::optional<QDateTime> date = _optionalDate(object, key);
    if (!date) {
        missing(key);
    }
    return *date;
}

int _requiredInt(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value && value->is_number_unsigned()) {
        const std::uint64_t number = value->get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<int>::max())) {
            return int(number);
        }
    } else if (value && value->is_number_integer()) {
        const std::int64_t number = value->get<std::int64_t>();
        if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()) {
            return int(number);
        }
    } else if (value && value->is_number_float()) {
        // A non-finite or out-of-range number is no limit at all.
        const double number = std::trunc(value->get<double>());
        if (std::isfinite(number) && number >= std::numeric_limits<int>::min()
            && number <= std::numeric_limits<int>::max()) {
            return int(number);
        }
    }
    missing(key);
}

QDateTime localNow()
{
    return Scheduler::instance().localNow();
}

template<typename Record>
QList<Record> objectList(const Json &array)
{
    QList<Record> records;
    for (const Json &element : array) {
        if (element.is_object()) {
            records.append(Record::fromJson(element));
        }
    }
    return records;
}

} // namespace

FamilyRecord FamilyRecord::fromJson(const Json &object)
{
    FamilyRecord record;
    record.id = _requiredString(object, "id");
    record.ownerUserId = _requiredString(object, "ownerUserId");
    record.status = _requiredString(object, "status");
    record.compositionLockedUntil = _optionalDate(object, "compositionLockedUntil");
    record.closedAt = _optionalDate(object, "closedAt");
    record.createdAt = _requiredDate(object, "createdAt");
    record.updatedAt = _requiredDate(object, "updatedAt");
    return record;
}

bool FamilyRecord::isCompositionLocked() const
{
    return compositionLockedUntil && *compositionLockedUntil > localNow();
}

FamilyMemberRecord FamilyMemberRecord::fromJson(const Json &object)
{
    FamilyMemberRecord record;
    record.id = _requiredString(object, "id");
    record.familyId = _requiredString(object, "familyId");
    record.userId = optionalString(object, "userId");
    record.email = _requiredString(object, "email");
    record.role = _requiredString(object, "role");
    record.status = _requiredString(object, "status");
    record.inviteExpiresAt = _optionalDate(object, "inviteExpiresAt");
    record.acceptedAt = _optionalDate(object, "acceptedAt");
    record.removedAt = _optionalDate(object, "removedAt");
    record.createdAt = _requiredDate(object, "createdAt");
    record.updatedAt = _requiredDate(object, "updatedAt");
    return record;
}

bool FamilyMemberRecord::isActive() const
{
    return status == QLatin1String("ACTIVE");
}

bool FamilyMemberRecord::isOwner() const
{
    return role == QLatin1String("OWNER");
}

bool FamilyMemberRecord::isLive() const
{
    if (isActive()) {
        return true;
    }
    return status == QLatin1String("INVITED") && inviteExpiresAt && *inviteExpiresAt > localNow();
}

FamilyAllocationRecord FamilyAllocationRecord::fromJson(const Json &object)
{
    FamilyAllocationRecord record;
    record.memberId = _requiredString(object, "memberId");
    record.connectionLimit = _requiredInt(object, "connectionLimit");
    record.createdAt = _requiredDate(object, "createdAt");
    record.updatedAt = _requiredDate(object, "updatedAt");
    return record;
}

FamilySnapshot FamilySnapshot::fromJson(const Json &object)
{
    const auto family = object.is_object() ? object.find("family") : object.end();
    const auto members = object.is_object() ? object.find("members") : object.end();
    if (!object.is_object() || family == object.end() || !family->is_object() || members == object.end()
        || !members->is_array()) {
        throw FamilyFormatException(translateCurrentAppString(QStringLiteral("Invalid family snapshot")).toStdString());
    }
    FamilySnapshot snapshot;
    snapshot.family = FamilyRecord::fromJson(*family);
    snapshot.members = objectList<FamilyMemberRecord>(*members);
    const auto allocations = object.find("allocations");
    if (allocations != object.end() && allocations->is_array()) {
        snapshot.allocations = objectList<FamilyAllocationRecord>(*allocations);
    }
    return snapshot;
}

QList<FamilyMemberRecord> FamilySnapshot::liveMembers() const
{
    QList<FamilyMemberRecord> live;
    for (const FamilyMemberRecord &record : members) {
        if (record.isLive()) {
            live.append(record);
        }
    }
    return live;
}

std::optional<FamilyMemberRecord> FamilySnapshot::currentMember(const QString &userId, const QString &email) const
{
    const QString id = userId.trimmed();
    const QString mail = email.trimmed().toLower();
    for (const FamilyMemberRecord &record : members) {
        if (!record.isActive()) {
            continue;
        }
        if (!id.isEmpty()) {
            if (record.userId == id) {
                return record;
            }
        } else if (!mail.isEmpty() && record.email.toLower() == mail) {
            return record;
        }
    }
    return std::nullopt;
}

std::optional<FamilyAllocationRecord> FamilySnapshot::allocationFor(const QString &memberId) const
{
    for (const FamilyAllocationRecord &allocation : allocations) {
        if (allocation.memberId == memberId) {
            return allocation;
        }
    }
    return std::nullopt;
}

IncomingFamilyInvitation IncomingFamilyInvitation::fromJson(const Json &object)
{
    const auto memberValue = object.find("member");
    if (memberValue == object.end() || !memberValue->is_object()) {
        wrongType("member", memberValue == object.end() ? Json() : *memberValue);
    }
    IncomingFamilyInvitation invitation;
    invitation.member = FamilyMemberRecord::fromJson(*memberValue);
    invitation.ownerEmail = _requiredString(object, "ownerEmail");
    return invitation;
}

FamilyInvitationResult FamilyInvitationResult::fromJson(const Json &object)
{
    const auto memberValue = object.find("member");
    if (memberValue == object.end() || !memberValue->is_object()) {
        throw FamilyFormatException(translateCurrentAppString(QStringLiteral("Invalid family invitation")).toStdString());
    }
    FamilyInvitationResult result;
    result.member = FamilyMemberRecord::fromJson(*memberValue);
    result.inviteToken = _requiredString(object, "inviteToken");
    result.expiresAt = _requiredDate(object, "expiresAt");
    return result;
}

} // namespace tovra
