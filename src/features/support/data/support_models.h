#pragma once

#include "core/api/backend_http_client.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace tovra {

enum class SupportTicketStatus { open, inProgress, waitingUser, closed };
enum class SupportSenderRole { user, staff, system };

QString backendValue(SupportTicketStatus status);
QString backendValue(SupportSenderRole role);
// The value whose backend text equals the value's text upper-cased; `open` / `system` otherwise.
SupportTicketStatus supportTicketStatusFromBackend(const Json &value);
SupportSenderRole supportSenderRoleFromBackend(const Json &value);

struct SupportTicket {
    QString id;
    QString subject;
    QString message;
    QString category;
    SupportTicketStatus status = SupportTicketStatus::open;
    QDateTime updatedAt;

    // Throws FormatException ("Missing support field: <key>", ...).
    static SupportTicket fromJson(const Json &json);
    bool operator==(const SupportTicket &) const = default;
};

struct SupportMessage {
    SupportSenderRole senderRole = SupportSenderRole::system;
    QString message;
    QDateTime createdAt;

    static SupportMessage fromJson(const Json &json);
    bool operator==(const SupportMessage &) const = default;
};

struct SupportTicketDetails {
    SupportTicket ticket;
    QList<SupportMessage> messages;

    static SupportTicketDetails fromJson(const Json &json);
    bool operator==(const SupportTicketDetails &) const = default;
};

// A JSON string trimmed; any other value is the empty text.
QString supportText(const Json &object, const char *key);
// ISO-8601 date-time (a value without zone is local time); nothing when empty or unparsable.
std::optional<QDateTime> supportOptionalDate(const Json &object, const char *key);

} // namespace tovra
