/*
 * Parses the backend's support JSON into tickets, messages and ticket details, and maps statuses
 * and sender roles to and from their backend texts. Reading is strict about texts and dates but
 * lenient about the enums: a missing or blank required field throws FormatException, while an
 * unknown status or role falls back to a default. supportText and supportOptionalDate read
 * tolerantly, the "required" helpers turn their empty results into exceptions, and the fromJson
 * methods build on those. One bad message therefore rejects a whole details answer.
 */
#include "features/support/data/support_models.h"

#include "core/api/format_exception.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace tovra {

namespace {

// A value that is absent, not a string or only spaces arrives here as the empty text, so each of
// these is reported as missing.
QString requiredString(const Json &object, const char *key)
{
    const QString text = supportText(object, key);
    if (text.isEmpty()) {
        throw FormatException(std::string("Missing support field: ") + key);
    }
    return text;
}

// A date that is present but cannot be parsed is reported as missing too.
QDateTime requiredDate(const Json &object, const char *key)
{
    const auto date = supportOptionalDate(object, key);
    if (!date) {
        throw FormatException(std::string("Missing support date field: ") + key);
    }
    return *date;
}

} // namespace

// supportTicketStatusFromBackend compares against these same texts, so a new status needs a case
// here and a place in the list there. Without the case its text would be empty, which is also what
// valueText gives for a non-string.
QString backendValue(SupportTicketStatus status)
{
    switch (status) {
    case SupportTicketStatus::open:
        return QStringLiteral("OPEN");
    case SupportTicketStatus::inProgress:
        return QStringLiteral("IN_PROGRESS");
    case SupportTicketStatus::waitingUser:
        return QStringLiteral("WAITING_USER");
    case SupportTicketStatus::closed:
        return QStringLiteral("CLOSED");
    }
    return QString();
}

QString backendValue(SupportSenderRole role)
{
    switch (role) {
    case SupportSenderRole::user:
        return QStringLiteral("USER");
    case SupportSenderRole::staff:
        return QStringLiteral("STAFF");
    case SupportSenderRole::system:
        return QStringLiteral("SYSTEM");
    }
    return QString();
}

namespace {
QString valueText(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()).trimmed().toUpper() : QString();
}
} // namespace

SupportTicketStatus supportTicketStatusFromBackend(const Json &value)
{
    // "in_progress" becomes "IN_PROGRESS" and matches inProgress; "PENDING" matches nothing and
    // ends as open.
    const QString text = valueText(value);
    for (auto status : {SupportTicketStatus::open, SupportTicketStatus::inProgress, SupportTicketStatus::waitingUser,
                        SupportTicketStatus::closed}) {
        if (backendValue(status) == text) {
            return status;
        }
    }
    return SupportTicketStatus::open;
}

SupportSenderRole supportSenderRoleFromBackend(const Json &value)
{
    const QString text = valueText(value);
    for (auto role : {SupportSenderRole::user, SupportSenderRole::staff, SupportSenderRole::system}) {
        if (backendValue(role) == text) {
            return role;
        }
    }
    return SupportSenderRole::system;
}

QString supportText(const Json &object, const char *key)
{
    if (!object.is_object()) {
        return QString();
    }
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return QString();
    }
    return QString::fromStdString(found->get<std::string>()).trimmed();
}

std::optional<QDateTime> supportOptionalDate(const Json &object, const char *key)
{
    const QString text = supportText(object, key);
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // Date, optional time with optional fraction, optional "Z" or numeric offset.
    static const QRegularExpression shape(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}(:?\d{2})?)?)?\z)"));
    // After the date, "T10:20" and " 10:20:30.5Z" pass, while a bare hour such as "T10" is turned
    // down before Qt parses anything.
    if (!shape.match(text).hasMatch()) {
        return std::nullopt;
    }
    QString normalised = text;
    normalised.replace(QLatin1Char(' '), QLatin1Char('T'));
    QDateTime parsed = QDateTime::fromString(normalised, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        // A fraction longer than milliseconds.
        static const QRegularExpression fraction(QStringLiteral(R"((\.\d{3})\d+)"));
        // Cuts the fraction to three digits and keeps the zone: 10:20:30.123456Z becomes
        // 10:20:30.123Z.
        normalised.replace(fraction, QStringLiteral("\\1"));
        parsed = QDateTime::fromString(normalised, Qt::ISODateWithMs);
    }
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed;
}

SupportTicket SupportTicket::fromJson(const Json &json)
{
    SupportTicket out;
    out.id = requiredString(json, "id");
    // Required but not kept: a ticket without userId, or without createdAt below, is rejected
    // although neither is stored.
    requiredString(json, "userId");
    out.subject = requiredString(json, "subject");
    out.message = requiredString(json, "message");
    out.category = requiredString(json, "category");
    // The key is looked up first because the const operator[] must not be used with an absent key.
    // A missing status goes on as null and ends as open.
    out.status = supportTicketStatusFromBackend(json.is_object() && json.contains("status") ? json["status"] : Json());
    requiredDate(json, "createdAt");
    out.updatedAt = requiredDate(json, "updatedAt");
    return out;
}

SupportMessage SupportMessage::fromJson(const Json &json)
{
    SupportMessage out;
    requiredString(json, "id");
    requiredString(json, "ticketId");
    out.senderRole = supportSenderRoleFromBackend(json.is_object() && json.contains("senderRole") ? json["senderRole"]
                                                                                                  : Json());
    out.message = requiredString(json, "message");
    out.createdAt = requiredDate(json, "createdAt");
    return out;
}

SupportTicketDetails SupportTicketDetails::fromJson(const Json &json)
{
    // Both parts must exist with the right type before they are indexed. An empty messages array
    // is accepted and gives a ticket without messages.
    if (!json.is_object() || !json.contains("ticket") || !json["ticket"].is_object() || !json.contains("messages")
        || !json["messages"].is_array()) {
        throw FormatException("Invalid support ticket details response");
    }
    SupportTicketDetails out;
    out.ticket = SupportTicket::fromJson(json["ticket"]);
    for (const Json &message : json["messages"]) {
        if (!message.is_object()) {
            throw FormatException("Invalid support message response");
        }
        out.messages.append(SupportMessage::fromJson(message));
    }
    return out;
}

} // namespace tovra
