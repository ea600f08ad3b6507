/*
 * Checks how support tickets and messages are parsed from JSON and how the support service turns
 * calls into HTTP requests. The model tests feed hand-built JSON straight to the parsers and
 * compare the exact error text, while the service tests run against a fake backend after signing
 * in. Both draw on the same ticket and message builders, which return valid objects that a test
 * then damages in one place. Replies are registered on the fake backend before the call that needs
 * them, and the recorded request is inspected afterwards.
 */
#include "features/support/data/support_api_service.h"

#include "core/api/backend_client_profiles.h"
#include "core/api/format_exception.h"
#include "tests/features/notifications/notifications_fixture.h"

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// A valid ticket with deliberate quirks: the category is padded to show trimming, updatedAt
// carries a +03:00 offset to show time zone handling, and the assignee and closing date are null
// because a ticket may lack them. Changing these values affects the expectations below.
Json ticket(const char *id = "t1")
{
    return Json{{"id", id},           {"userId", "u1"},        {"subject", "Cannot connect"}, {"message", "It fails"},
                {"category", " Connection "}, {"status", "OPEN"}, {"priority", "HIGH"},   {"assignedToUserId", nullptr},
                {"createdAt", "2026-03-05T09:00:00Z"}, {"updatedAt", "2026-03-05T09:07:00+03:00"}, {"closedAt", nullptr}};
}

Json message(const char *role = "USER")
{
    return Json{{"id", "m1"}, {"ticketId", "t1"}, {"senderUserId", "u1"}, {"senderRole", role},
                {"message", " Hello there "}, {"createdAt", "2026-03-05T09:01:00.123456Z"}};
}

// Turns a parse into a comparable string: the FormatException text, or "no error" when nothing is
// thrown. Other exception types are not caught, so they fail the test instead of passing as a
// parse error.
std::string formatError(const std::function<void()> &parse)
{
    try {
        parse();
    } catch (const FormatException &error) {
        return error.what();
    }
    return "no error";
}

TEST(SupportModels, StatusesAndRolesAreReadWithoutRegardToCase)
{
    // Matching ignores case and outer spaces. Unknown words such as RESOLVED, and values that
    // aren't strings, fall back to open rather than throwing.
    const std::pair<Json, SupportTicketStatus> statuses[] = {
        {"in_progress", SupportTicketStatus::inProgress}, {" WAITING_USER ", SupportTicketStatus::waitingUser},
        {"Closed", SupportTicketStatus::closed},           {"RESOLVED", SupportTicketStatus::open},
        {"", SupportTicketStatus::open},                   {3, SupportTicketStatus::open},
        {nullptr, SupportTicketStatus::open},
    };
    for (const auto &[value, status] : statuses) {
        EXPECT_EQ(supportTicketStatusFromBackend(value), status) << value.dump();
    }
    // An unknown or null role becomes system, never user or staff, so a message isn't attributed
    // to the wrong side.
    const std::pair<Json, SupportSenderRole> roles[] = {
        {"sTaFf", SupportSenderRole::staff}, {"user", SupportSenderRole::user},
        {"ADMIN", SupportSenderRole::system}, {Json(), SupportSenderRole::system},
    };
    for (const auto &[value, role] : roles) {
        EXPECT_EQ(supportSenderRoleFromBackend(value), role) << value.dump();
    }
}

// When several fields are bad, the error names the first one checked: with both id and subject
// gone it reports id. Optional fields with odd values don't reject the ticket.
TEST(SupportModels, ATicketNeedsItsFieldsInTheirCheckOrder)
{
    const SupportTicket parsed = SupportTicket::fromJson(ticket());
    EXPECT_EQ(parsed.category, QStringLiteral("Connection")) << "trimmed, case kept";
    // 09:07 at +03:00 is 06:07 UTC. Converting first keeps the check independent of how the parser
    // stores the zone.
    EXPECT_EQ(parsed.updatedAt.toUTC(), QDateTime(QDate(2026, 3, 5), QTime(6, 7), Qt::UTC));

    struct Case {
        const char *name;
        std::function<void(Json &)> change;
        const char *error;
    };
    const Case cases[] = {
        {"subject of spaces", [](Json &j) { j["subject"] = "   "; }, "Missing support field: subject"},
        {"no user id", [](Json &j) { j.erase("userId"); }, "Missing support field: userId"},
        {"no id and no subject", [](Json &j) { j.erase("id"); j.erase("subject"); }, "Missing support field: id"},
        {"numeric id", [](Json &j) { j["id"] = 42; }, "Missing support field: id"},
        {"updatedAt a word", [](Json &j) { j["updatedAt"] = "soon"; }, "Missing support date field: updatedAt"},
        {"no createdAt", [](Json &j) { j.erase("createdAt"); }, "Missing support date field: createdAt"},
        {"odd closedAt, priority and assignee",
         [](Json &j) { j["closedAt"] = "never"; j["priority"] = Json::array(); j.erase("assignedToUserId"); },
         "no error"},
        {"markup subject is plain text", [](Json &j) { j["subject"] = "<img src=x>"; }, "no error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh ticket per case keeps one case's damage from leaking into the next.
        Json j = ticket();
        c.change(j);
        EXPECT_EQ(formatError([&] { SupportTicket::fromJson(j); }), c.error);
    }
}

TEST(SupportModels, DetailsNeedATicketAndAListOfMessageObjects)
{
    const SupportTicketDetails details = SupportTicketDetails::fromJson({{"ticket", ticket()}, {"messages", {message("STAFF")}}});
    ASSERT_EQ(details.messages.size(), 1);
    EXPECT_EQ(details.messages[0].senderRole, SupportSenderRole::staff);
    EXPECT_EQ(details.messages[0].message, QStringLiteral("Hello there"));
    EXPECT_TRUE(SupportTicketDetails::fromJson({{"ticket", ticket()}, {"messages", Json::array()}}).messages.isEmpty());

    EXPECT_EQ(formatError([] { SupportTicketDetails::fromJson({{"ticket", ticket()}}); }),
              "Invalid support ticket details response");
    EXPECT_EQ(formatError([] { SupportTicketDetails::fromJson(Json::object()); }), "Invalid support ticket details response");
    EXPECT_EQ(formatError([] { SupportTicketDetails::fromJson({{"ticket", ticket()}, {"messages", {"text"}}}); }),
              "Invalid support message response");
    // The broken message comes second, after a good one, to show that a single bad message rejects
    // the whole thread instead of being skipped.
    Json bad = message();
    bad.erase("ticketId");
    EXPECT_EQ(formatError([&] { SupportTicketDetails::fromJson({{"ticket", ticket()}, {"messages", {message(), bad}}}); }),
              "Missing support field: ticketId");
}

// Starts signed in, so requests carry the bearer token. The members are built before SetUp runs,
// so the backend's origin must already be known at construction, and http must stay declared ahead
// of the service that is built from it.
class SupportServiceTest : public NotificationsTestBase {
protected:
    void SetUp() override
    {
        NotificationsTestBase::SetUp();
        signIn();
    }
    BackendHttpClient http{backendClientOptions(BackendClientProfile::standard, backend.origin())};
    SupportApiService service{http};
};

TEST_F(SupportServiceTest, RequestsCarryTrimmedValuesAndEncodedIds)
{
    const Json details = {{"ticket", ticket()}, {"messages", {message()}}};
    backend.onJson("POST", "/api/support/tickets", 201, details);
    // Outer whitespace, line breaks included, is removed from subject and message, and the
    // category is sent in upper case.
    runSync(service.createTicket(QStringLiteral("  Slow  "), QStringLiteral("\n It drops \n"), QStringLiteral("connection")));
    const FakeRequest created = backend.lastRequest();
    EXPECT_EQ(created.json(), Json({{"subject", "Slow"}, {"message", "It drops"}, {"category", "CONNECTION"}}));
    EXPECT_TRUE(created.hasHeader("Idempotency-Key"));
    EXPECT_EQ(created.header("Authorization"), QByteArray("Bearer A1"));

    // Only the outer spaces of the id are dropped; the inner one is kept and sent as %20.
    backend.onJson("GET", "/api/support/tickets/t%201", 200, details);
    runSync(service.getTicket(QStringLiteral("  t 1 ")));
    EXPECT_EQ(backend.lastRequest().path, QStringLiteral("/api/support/tickets/t%201"));

    // The slash must be encoded as %2F, or the id would split into two path segments and address
    // another route.
    backend.onJson("POST", "/api/support/tickets/a%2Fb/messages", 200, details);
    runSync(service.reply(QStringLiteral("a/b"), QStringLiteral("  thanks  ")));
    EXPECT_EQ(backend.lastRequest().path, QStringLiteral("/api/support/tickets/a%2Fb/messages"));
    EXPECT_EQ(backend.lastRequest().json(), Json({{"message", "thanks"}}));

    // Counting requests before and after proves that a blank id is rejected locally, before the
    // network is reached.
    const int before = int(backend.requests().size());
    EXPECT_EQ(formatError([&] { runSync(service.getTicket(QStringLiteral("   "))); }), "Support ticket id is empty");
    EXPECT_EQ(formatError([&] { runSync(service.reply(QString(), QStringLiteral("x"))); }), "Support ticket id is empty");
    EXPECT_EQ(int(backend.requests().size()), before) << "nothing is sent for an empty id";
}

TEST_F(SupportServiceTest, TheListIsAllOrNothing)
{
    backend.onJson("GET", "/api/support/tickets", 200, Json{{"tickets", {ticket("a"), ticket("b")}}});
    const auto tickets = runSync(service.listTickets());
    ASSERT_EQ(tickets.size(), 2);
    EXPECT_EQ(tickets[1].id, QStringLiteral("b"));

    // In the first body the first entry has an id but no userId, so its error is reported before
    // the text entry after it is reached. The others cover a wrong entry type, an object in place
    // of the list, and a reply without a body.
    const std::pair<const char *, const char *> bad[] = {
        {R"({"tickets":[{"id":"x"}, "text"]})", "Missing support field: userId"},
        {R"({"tickets":["text"]})", "Invalid support ticket response"},
        {R"({"tickets":{}})", "Invalid support tickets response"},
        {"", "Invalid support tickets response"},
    };
    for (const auto &[body, error] : bad) {
        // The same route is registered again on each pass, so the newest reply has to win over the
        // earlier ones.
        backend.on("GET", "/api/support/tickets",
                   *body ? FakeReply::json(200, body) : FakeReply::empty(200));
        EXPECT_EQ(formatError([&] { runSync(service.listTickets()); }), error) << body;
    }
    // An HTTP error surfaces as BackendApiException with the backend's code intact. formatError
    // doesn't catch that type, hence the explicit try, where ADD_FAILURE covers a call that
    // returns normally.
    backend.onJson("GET", "/api/support/tickets", 409, R"({"code":"SUPPORT_TICKET_CLOSED","message":"closed"})");
    try {
        runSync(service.listTickets());
        ADD_FAILURE();
    } catch (const BackendApiException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("SUPPORT_TICKET_CLOSED"));
    }
}

} // namespace
} // namespace tovra
