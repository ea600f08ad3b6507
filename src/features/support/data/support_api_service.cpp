/*
 * Sends support requests to the backend and turns the JSON answers into the support models. Each
 * call builds its path or body, awaits the HTTP client and parses what came back; creating,
 * reading and replying share one answer shape, a ticket with its messages. An answer of the wrong
 * shape or a blank ticket id reaches the awaiting caller as a FormatException.
 */
#include "features/support/data/support_api_service.h"

#include "core/api/format_exception.h"
#include "core/api/uri_component.h"

namespace tovra {

namespace {

// Gives the path of one ticket, which reply() extends with "/messages". A blank id is refused,
// because the path would then be the list's path with a slash added.
QString ticketPath(const QString &ticketId)
{
    const QString id = ticketId.trimmed();
    if (id.isEmpty()) {
        throw FormatException("Support ticket id is empty");
    }
    return QStringLiteral("/api/support/tickets/") + encodeUriComponent(id);
}

} // namespace

// One entry that is not an object, or lacks a required field, fails the whole list. An empty array
// gives an empty list.
QCoro::Task<QList<SupportTicket>> SupportApiService::listTickets()
{
    const Json answer = co_await _http.get(QStringLiteral("/api/support/tickets"));
    if (!answer.contains("tickets") || !answer["tickets"].is_array()) {
        throw FormatException("Invalid support tickets response");
    }
    QList<SupportTicket> out;
    for (const Json &ticket : answer["tickets"]) {
        if (!ticket.is_object()) {
            throw FormatException("Invalid support ticket response");
        }
        out.append(SupportTicket::fromJson(ticket));
    }
    co_return out;
}

QCoro::Task<SupportTicketDetails> SupportApiService::createTicket(QString subject, QString message, QString category)
{
    BackendPostOptions options;
    // A category such as " billing " is sent as "BILLING".
    options.body = Json{{"subject", subject.trimmed().toStdString()},
                        {"message", message.trimmed().toStdString()},
                        {"category", category.trimmed().toUpper().toStdString()}};
    // The dialog comes back after a failure: sending it again is the same ticket.
    options.repeat = BackendRepeat::sameRequestSameKey;
    const Json answer = co_await _http.post(QStringLiteral("/api/support/tickets"), options);
    co_return SupportTicketDetails::fromJson(answer);
}

QCoro::Task<SupportTicketDetails> SupportApiService::getTicket(QString ticketId)
{
    // Built before the request, so that a blank id throws without anything being sent.
    const QString path = ticketPath(ticketId);
    const Json answer = co_await _http.get(path);
    co_return SupportTicketDetails::fromJson(answer);
}

QCoro::Task<SupportTicketDetails> SupportApiService::reply(QString ticketId, QString message)
{
    const QString path = ticketPath(ticketId) + QStringLiteral("/messages");
    BackendPostOptions options;
    options.body = Json{{"message", message.trimmed().toStdString()}};
    // The composer keeps the text after a failure: sending it again is the same message.
    options.repeat = BackendRepeat::sameRequestSameKey;
    const Json answer = co_await _http.post(path, options);
    co_return SupportTicketDetails::fromJson(answer);
}

} // namespace tovra
