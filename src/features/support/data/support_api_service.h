#pragma once

#include "features/support/data/support_models.h"

#include <QCoro/QCoroTask>

namespace tovra {

// The backend's support tickets. Keeps no state; the owner owns the client.
class SupportApiService {
public:
    explicit SupportApiService(BackendHttpClient &http) : _http(http) {}

    QCoro::Task<QList<SupportTicket>> listTickets();
    QCoro::Task<SupportTicketDetails> createTicket(QString subject, QString message, QString category);
    QCoro::Task<SupportTicketDetails> getTicket(QString ticketId);
    QCoro::Task<SupportTicketDetails> reply(QString ticketId, QString message);

private:
    BackendHttpClient &_http;
};

} // namespace tovra
