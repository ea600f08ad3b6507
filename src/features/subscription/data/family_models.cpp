/*
 * Reads the backend's family answers into plain records and answers simple questions about them.
 * Each fromJson builds on the field helpers at the top, and the composite answers hand their
 * nested objects to the records' own fromJson. A problem in a required field leaves by exception,
 * so callers get a complete record or none. Questions that depend on time read the scheduler's
 * clock at the moment of the call, so the same snapshot can answer differently later.
 */
#include "features/subscription/data/family_models.h"

#include "app/app_strings.h"
#include "core/api/json_fields.h"
#include "engine/async/scheduler.h"

#include <limits>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// The member reading of the family answers, kept together.

[[noreturn]] void missing(const char *key)
{
    // Callers rely on this never returning: _requiredDate dereferences its optional right after
    // the call, and _requiredInt ends with it instead of a return.
    throw FamilyFormatException(
        translateCurrentAppStringTemplate(QStringLiteral("Missing {0}"), {QString::fromLatin1(key)}).toStdString());
}

[[noreturn]] void wrongType(const char *key, const Json &value)
{
    // The message names the field and its JSON type, as in "Family field userId is a number", and
    // leaves out the value, which may be personal data.
    throw FamilyTypeError(std::string("Family field ") + key + " is a " + value.type_name());
}

QString optionalString(const Json &object, const char *key)
{
    const Json *value = json_fields::value(object, key);
    // The type is checked before the text is read, so a number or object in a text field is
    // reported as a wrong type and not as a missing one.
    if (value && !value->is_string()) {
        wrongType(key, *value);
    }
    return json_fields::trimmedText(object, key);
}

QString _requiredString(const Json &object, const char *key)
{
    const QString text = optionalString(object, key);
    // An empty text counts as missing, so a parsed record never holds an empty id, role or status.
    if (text.isEmpty()) {
        missing(key);
    }
    return text;
}

std::optional<QDateTime> _optionalDate(const Json &object, const char *key)
{
    const std::optional<QDateTime> instant = json_fields::instant(object, key);
    if (!instant) {
        return std::nullopt;
    }
    // Only the representation changes, not the instant; QDateTime compares instants, so the checks
    // against localNow() hold in any time zone.
    return instant->toLocalTime();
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
    // A number only (a text is no limit); a non-finite or out-of-range one is no limit at all.
    const Json *value = json_fields::value(object, key);
    // Read as 64 bits first so that the range test precedes the narrowing: 3000000000 is above the
    // int maximum of 2147483647 and is reported as missing instead of wrapping to a negative
    // limit. Zero and negative values within range are accepted.
    const std::optional<qint64> number =
        value && value->is_number() ? json_fields::looseIntegerOf(*value) : std::nullopt;
    if (number && *number >= std::numeric_limits<int>::min() && *number <= std::numeric_limits<int>::max()) {
        return int(*number);
    }
    missing(key);
}

QDateTime localNow()
{
    return Scheduler::instance().localNow();
}

// Each object of `array` read as a Record; an element that is not an object is
// passed to `notObject`, which skips it by returning or rejects the list by throwing.
template<typename Record, typename NotObject>
QList<Record> objectList(const Json &array, NotObject &&notObject)
{
    QList<Record> records;
    records.reserve(qsizetype(array.size()));
    for (const Json &element : array) {
        if (element.is_object()) {
            // Exceptions from here are not caught, so a single object with a broken field rejects
            // the whole list, even when notObject is skip().
            records.append(Record::fromJson(element));
        } else {
            notObject();
        }
    }
    return records;
}

void skip() {}

// The "member" object of an invitation answer; failure(value) when there is none.
template<typename Failure>
FamilyMemberRecord memberOf(const Json &object, Failure &&failure)
{
    const Json *value = json_fields::member(object, "member");
    if (!value || !value->is_object()) {
        // `failure` must throw: if it returned, the line below would read a null pointer or
        // something that is not an object. An absent member is passed on as a JSON null, so
        // wrongType() can still name a type.
        std::forward<Failure>(failure)(value ? *value : Json());
    }
    return FamilyMemberRecord::fromJson(*value);
}

} // namespace

FamilyRecord FamilyRecord::fromJson(const Json &object)
{
    FamilyRecord record;
    // Fields are read in this order and the first bad one throws, so an error names one field even
    // when several are wrong. The status is kept as received, without a check against known
    // values.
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
    // Without a date the family is not locked, and at the exact moment of the date the lock has
    // already ended.
    return compositionLockedUntil && *compositionLockedUntil > localNow();
}

FamilyMemberRecord FamilyMemberRecord::fromJson(const Json &object)
{
    FamilyMemberRecord record;
    record.id = _requiredString(object, "id");
    record.familyId = _requiredString(object, "familyId");
    // The one text here that may be empty; a value of the wrong type still throws.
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
    // Compared exactly, so "active" in lower case would not count.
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
    // An invitation without an expiry date is not live, and one expiring exactly now has already
    // expired. removedAt is not consulted; the status alone tells a removed member.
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
    const Json *family = json_fields::value(object, "family");
    const Json *members = json_fields::value(object, "members");
    // The family and the member list are indispensable, while allocations may be absent or of
    // another type and then stay empty. Objects inside either list are still read strictly.
    if (!family || !family->is_object() || !members || !members->is_array()) {
        throw FamilyFormatException(translateCurrentAppString(QStringLiteral("Invalid family snapshot")).toStdString());
    }
    FamilySnapshot snapshot;
    snapshot.family = FamilyRecord::fromJson(*family);
    snapshot.members = objectList<FamilyMemberRecord>(*members, skip);
    const Json *allocations = json_fields::value(object, "allocations");
    if (allocations && allocations->is_array()) {
        snapshot.allocations = objectList<FamilyAllocationRecord>(*allocations, skip);
    }
    return snapshot;
}

// Keeps the order of `members` and judges expiry anew on each call, so an invitation can drop out
// between two calls without a new answer.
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
        // Once a user id is given it alone decides: if no active member has it, the result is
        // none, even when the e-mail would match. The e-mail is used only for a blank id, and with
        // both blank nobody matches.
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
    // None means that the member has no allocation record, which differs from a record whose limit
    // is 0.
    return std::nullopt;
}

IncomingFamilyInvitation IncomingFamilyInvitation::fromJson(const Json &object)
{
    IncomingFamilyInvitation invitation;
    // wrongType() makes this a FamilyTypeError, whereas FamilyInvitationResult reports the same
    // defect as a FamilyFormatException; handlers that catch only one of them will miss the other.
    invitation.member = memberOf(object, [](const Json &value) { wrongType("member", value); });
    invitation.ownerEmail = _requiredString(object, "ownerEmail");
    return invitation;
}

QList<IncomingFamilyInvitation> IncomingFamilyInvitation::listFromJson(const Json &answer)
{
    const Json *items = json_fields::value(answer, "items");
    if (!items || !items->is_array()) {
        throw FamilyTypeError("Family invitations: items is not a list");
    }
    // Stricter than the snapshot's lists, which skip such elements: here one stray item fails the
    // whole answer. An empty array is valid and gives an empty list.
    return objectList<IncomingFamilyInvitation>(
        *items, [] { throw FamilyTypeError("Family invitations: an item is not an object"); });
}

FamilyInvitationResult FamilyInvitationResult::fromJson(const Json &object)
{
    FamilyInvitationResult result;
    result.member = memberOf(object, [](const Json &) {
        throw FamilyFormatException(translateCurrentAppString(QStringLiteral("Invalid family invitation")).toStdString());
    });
    result.inviteToken = _requiredString(object, "inviteToken");
    // Required here, although the nested member's own inviteExpiresAt may be absent.
    result.expiresAt = _requiredDate(object, "expiresAt");
    return result;
}

} // namespace tovra
