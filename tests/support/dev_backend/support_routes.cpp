// Support tickets.
//
// State under backend.state["support"]:
//   "tickets":  ticket id -> {"ticket": ticket object, "messages": [message objects]}
//   "nextId":   counter of ticket and message ids
//
// Every message of the user gets an answer from the staff a few seconds later
// (real time), with a SUPPORT_REPLY notification and a change on the feed, so
// that the live updates, the inbox and the toasts can be watched working.

#include "tests/support/dev_backend/auth_routes.h"
#include "tests/support/dev_backend/notification_routes.h"

#include "core/text/grapheme_text.h"

#include <QDateTime>
#include <QTimer>
#include <QUrl>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// Long enough for a tester to see the ticket without an answer first, then watch the reply come
// in.
constexpr int kStaffReplyMs = 4000;
constexpr int kSubjectLimit = 160;
constexpr int kMessageLimit = 10000;

// Gives a reference into backend.state, so what callers change through it is stored at once. The
// first call, or one that finds something other than an object, puts in an empty ticket table and
// a counter at 1. An object already there is taken as it is and must hold both keys.
Json &support(DevBackend &backend)
{
    Json &s = backend.state["support"];
    if (!s.is_object()) {
        s = {{"tickets", Json::object()}, {"nextId", 1}};
    }
    return s;
}

// Reads the counter, stores it raised by one and puts the prefix before the old value. Tickets and
// messages share the counter: the first ticket is "t1", its opening message "m2" and the staff's
// answer "m3" if nothing else is written in between. The numbers are therefore unique but have
// gaps within each kind.
std::string nextId(DevBackend &backend, const char *prefix)
{
    Json &s = support(backend);
    const qint64 id = s["nextId"].get<qint64>();
    s["nextId"] = id + 1;
    return prefix + std::to_string(id);
}

std::string now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// A body that is no object, a missing key and a value that is no string all give an empty string,
// so the handlers need only the length check to refuse them. Because of the trimming, a text of
// blanks alone counts as empty too.
QString text(const Json &body, const char *key)
{
    return body.is_object() && body.contains(key) && body[key].is_string()
        ? QString::fromStdString(body[key].get<std::string>()).trimmed()
        : QString();
}

// The limits as the client's new-ticket dialog counts them: at least so many code
// points, at most so many characters as the user sees them.
bool withinLimits(const QString &text, qsizetype least, qsizetype most)
{
    // The two counts differ for combined characters: an "e" followed by a combining acute accent
    // is two code points but one visible character, so it adds two towards the minimum and one
    // towards the maximum.
    return text.toUcs4().size() >= least && graphemeCount(text) <= most;
}

// With exceptions turned off, malformed JSON gives a discarded value instead of throwing. It is no
// object, so text() reads every field of it as empty and the request ends in a 400.
Json parseBody(const LoopbackRequest &request)
{
    return Json::parse(request.body.toStdString(), nullptr, false);
}

// Each call uses up an id, so build a message only when it is going to be stored.
Json message(DevBackend &backend, const std::string &ticketId, const std::string &userId, const char *role,
             const QString &textValue)
{
    return Json{{"id", nextId(backend, "m")},         {"ticketId", ticketId},   {"senderUserId", userId},
                {"senderRole", role},                 {"message", textValue.toStdString()},
                {"createdAt", now()}};
}

// Returns at once; the answer is added from the event loop when the timer fires. Each call starts
// its own timer, so two messages sent in quick succession get two answers. The callback keeps a
// bare pointer to the backend, which has to outlive the pending timers.
void scheduleStaffReply(DevBackend &backend, const std::string &ticketId, const QString &userId)
{
    DevBackend *b = &backend;
    QTimer::singleShot(kStaffReplyMs, [b, ticketId, userId] {
        // The ticket is looked up again by id instead of keeping a reference from the request: the
        // state may have changed during the wait, and adding tickets can move the stored entries.
        Json &tickets = support(*b)["tickets"];
        if (!tickets.contains(ticketId)) {
            return;
        }
        Json &entry = tickets[ticketId];
        // A ticket closed during the wait gets no answer, and its status is not overwritten.
        if (entry["ticket"]["status"] == "CLOSED") {
            return;
        }
        entry["messages"].push_back(message(*b, ticketId, "staff-1", "STAFF",
                                            QStringLiteral("Thank you for writing. We are looking into it and will "
                                                           "answer here.")));
        entry["ticket"]["status"] = "WAITING_USER";
        entry["ticket"]["updatedAt"] = now();
        // Comes last, so that a client which reloads the ticket on the notification already finds
        // the answer and the new status.
        devAddNotification(*b, userId, QStringLiteral("SUPPORT_REPLY"), QString::fromStdString(ticketId));
    });
}

LoopbackReply details(const Json &entry)
{
    return DevBackend::json(200, entry);
}

// Requests run through the same steps: find the signed-in user, find the ticket if the path names
// one, check the input, change the state, then schedule the answer and announce the change. The
// handlers keep a pointer to the backend, so it must live as long as its routes.
void installSupportRoutes(DevBackend &backend)
{
    DevBackend *b = &backend;
    const auto unauthorized = [] {
        return DevBackend::error(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("Sign in first"));
    };

    backend.route("GET", QStringLiteral("/api/support/tickets"), [b, unauthorized](const LoopbackRequest &request) {
        const auto userId = devAuthenticatedUserId(*b, request);
        if (!userId) {
            return unauthorized();
        }
        Json list = Json::array();
        for (const auto &[id, entry] : support(*b)["tickets"].items()) {
            if (entry["ticket"]["userId"] == userId->toStdString()) {
                // The ticket table keeps insertion order, so inserting at the front lists the
                // newest ticket first: t1 and then t3 come out as t3, t1. A later reply changes
                // updatedAt but not the place in the list. Messages are left out here.
                list.insert(list.begin(), entry["ticket"]);
            }
        }
        return DevBackend::json(200, {{"tickets", list}});
    });

    backend.route("POST", QStringLiteral("/api/support/tickets"), [b, unauthorized](const LoopbackRequest &request) {
        const auto userId = devAuthenticatedUserId(*b, request);
        if (!userId) {
            return unauthorized();
        }
        const Json body = parseBody(request);
        const QString subject = text(body, "subject");
        const QString messageText = text(body, "message");
        QString category = text(body, "category");
        // Checked before nextId() is called, so a refused ticket uses up no number and leaves
        // nothing behind.
        if (!withinLimits(subject, 3, kSubjectLimit) || !withinLimits(messageText, 10, kMessageLimit)) {
            return DevBackend::error(400, QStringLiteral("VALIDATION_ERROR"), QStringLiteral("Invalid ticket"));
        }
        if (category.isEmpty()) {
            category = QStringLiteral("GENERAL");
        }
        // The id is needed before the entry is built, because both the ticket and its first
        // message carry it.
        const std::string id = nextId(*b, "t");
        const std::string stamp = now();
        Json entry = {{"ticket",
                       {{"id", id},
                        {"userId", userId->toStdString()},
                        {"subject", subject.toStdString()},
                        {"message", messageText.toStdString()},
                        {"category", category.toStdString()},
                        {"status", "OPEN"},
                        {"priority", "NORMAL"},
                        {"assignedToUserId", nullptr},
                        {"createdAt", stamp},
                        {"updatedAt", stamp},
                        {"closedAt", nullptr}}},
                      {"messages", Json::array()}};
        entry["messages"].push_back(message(*b, id, userId->toStdString(), "USER", messageText));
        // Stores a copy; the local entry stays intact for the 201 reply, which shows the ticket
        // with the user's message alone.
        support(*b)["tickets"][id] = entry;
        scheduleStaffReply(*b, id, *userId);
        // Announced only after the ticket is stored, so a client that reloads in response can find
        // it.
        devAccountChanged(*b, *userId);
        return DevBackend::json(201, entry);
    });

    // "/api/support/tickets/<id>" and "/api/support/tickets/<id>/messages".
    const auto ticketOf = [b](const LoopbackRequest &request, const QString &userId, bool messages) -> Json * {
        // For "/api/support/tickets/t1/messages" this leaves "t1/messages", and the chop below
        // leaves "t1".
        QString rest = request.path.mid(QStringLiteral("/api/support/tickets/").size());
        if (messages) {
            if (!rest.endsWith(QLatin1String("/messages"))) {
                return nullptr;
            }
            rest.chop(QStringLiteral("/messages").size());
        }
        // Tested before percent decoding, so only real path separators count. It also makes a GET
        // of ".../t1/messages" end as not found.
        if (rest.contains(QLatin1Char('/'))) {
            return nullptr;
        }
        const std::string id = QUrl::fromPercentEncoding(rest.toUtf8()).toStdString();
        Json &tickets = support(*b)["tickets"];
        // contains() has to come first, since operator[] would add an empty entry for an unknown
        // id. A ticket of another user gives the same null as a missing one, so the reply does not
        // tell the two apart.
        if (!tickets.contains(id) || tickets[id]["ticket"]["userId"] != userId.toStdString()) {
            return nullptr;
        }
        // Points into the stored table, so changes through it last. It is good only until a ticket
        // is added or removed, which can move the entries; use it within the request and do not
        // keep it.
        return &tickets[id];
    };

    backend.route("GET", QStringLiteral("/api/support/tickets/*"), [b, unauthorized, ticketOf](const LoopbackRequest &request) {
        const auto userId = devAuthenticatedUserId(*b, request);
        if (!userId) {
            return unauthorized();
        }
        Json *entry = ticketOf(request, *userId, false);
        if (!entry) {
            return DevBackend::error(404, QStringLiteral("SUPPORT_TICKET_NOT_FOUND"), QStringLiteral("No such ticket"));
        }
        return details(*entry);
    });

    backend.route("POST", QStringLiteral("/api/support/tickets/*"), [b, unauthorized, ticketOf](const LoopbackRequest &request) {
        const auto userId = devAuthenticatedUserId(*b, request);
        if (!userId) {
            return unauthorized();
        }
        Json *entry = ticketOf(request, *userId, true);
        if (!entry) {
            return DevBackend::error(404, QStringLiteral("SUPPORT_TICKET_NOT_FOUND"), QStringLiteral("No such ticket"));
        }
        // Comes before the text is checked, so a closed ticket answers 409 even when the message
        // is invalid as well.
        if ((*entry)["ticket"]["status"] == "CLOSED") {
            return DevBackend::error(409, QStringLiteral("SUPPORT_TICKET_CLOSED"), QStringLiteral("Ticket is closed"));
        }
        const QString messageText = text(parseBody(request), "message");
        if (!withinLimits(messageText, 1, kMessageLimit)) {
            return DevBackend::error(400, QStringLiteral("VALIDATION_ERROR"), QStringLiteral("Invalid message"));
        }
        // A message from the user puts the ticket back to OPEN, also from WAITING_USER; the
        // scheduled answer will turn it to WAITING_USER again.
        const std::string id = (*entry)["ticket"]["id"].get<std::string>();
        (*entry)["messages"].push_back(message(*b, id, userId->toStdString(), "USER", messageText));
        (*entry)["ticket"]["status"] = "OPEN";
        (*entry)["ticket"]["updatedAt"] = now();
        scheduleStaffReply(*b, id, *userId);
        devAccountChanged(*b, *userId);
        return details(*entry);
    });
}

} // namespace
} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(support, tovra::installSupportRoutes);
