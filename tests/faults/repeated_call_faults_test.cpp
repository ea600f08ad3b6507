// Calls the backend carried out while their answer was lost: the kept-alive
// connection is cut before the answer goes out, and the network layer sends the
// request again by itself with the same Idempotency-Key. The user meant one
// ticket, one message, one session, and the backend holds exactly that.

#include "core/api/backend_http_client.h"
#include "core/vpn/backend/backend_vpn_service.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/support/data/support_api_service.h"
#include "tests/faults/fault_rig.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovra::faults {
namespace {

class RepeatedCallFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(backend.start(error)) << error.toStdString();
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        BackendAuthService auth;
        runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));
        // One client for every call, so that they share its kept-alive connection.
        http = std::make_shared<BackendHttpClient>();
        support = std::make_unique<SupportApiService>(*http);
        vpn = std::make_unique<BackendVpnService>(http);
    }

    // The user's own messages in the ticket (the staff answers on a timer of its own).
    int userMessages(const QString &ticketId)
    {
        int count = 0;
        for (const SupportMessage &m : runSync(support->getTicket(ticketId)).messages) {
            count += m.senderRole == SupportSenderRole::user ? 1 : 0;
        }
        return count;
    }
    QString newTicket()
    {
        return runSync(support->createTicket(QStringLiteral("Cannot connect"),
                                            QStringLiteral("The connect button spins and nothing happens."),
                                            QStringLiteral("TECHNICAL")))
            .ticket.id;
    }

    struct Answer {
        int status = 0;
        std::string body;
    };
    // One request as the network layer sends it, with the key the caller chose and
    // the session's bearer token unless `authenticated` is false.
    Answer send(const QByteArray &method, const QString &path, const Json &body, const QByteArray &key,
                bool authenticated = true)
    {
        QNetworkRequest request(QUrl(backend.origin() + path));
        if (!body.is_null()) {
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        }
        if (authenticated) {
            const std::optional<QString> token = runSync(AuthLocalSession::getAccessToken());
            EXPECT_TRUE(token.has_value());
            request.setRawHeader("Authorization", "Bearer " + token.value_or(QString()).toUtf8());
        }
        if (!key.isEmpty()) {
            request.setRawHeader("Idempotency-Key", key);
        }
        const QByteArray sent = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
        QNetworkReply *reply = network.sendCustomRequest(request, method, sent);
        EXPECT_TRUE(pumpUntil([&] { return reply->isFinished(); }));
        const Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                            reply->readAll().toStdString()};
        reply->deleteLater();
        return answer;
    }
    // What GET `path` answers, as text (empty on a failure).
    std::string read(const QString &path, const char *member)
    {
        const Answer answer = send("GET", path, Json(), {});
        const Json body = Json::parse(answer.body, nullptr, false);
        return answer.status == 200 && body.is_object() && body.contains(member) ? body[member].dump() : std::string();
    }

    TempDir temp;
    FakePlatform platform{temp.path()};
    ProcessWideStateGuard guard;
    FaultyDevBackend backend;
    std::shared_ptr<BackendHttpClient> http;
    std::unique_ptr<SupportApiService> support;
    std::unique_ptr<BackendVpnService> vpn;
    QNetworkAccessManager network;
};

TEST_F(RepeatedCallFaults, ACallCutAfterTheBackendActedIsCarriedOutOnce)
{
    QString ticketId;
    struct ActedCase {
        const char *name;
        std::function<QString()> path; // the route, once the case is set up
        std::function<void()> call;
        std::function<int()> held; // what the backend holds of what the call makes
    };
    const ActedCase cases[] = {
        {"ticket creation", [] { return QStringLiteral("/api/support/tickets"); }, [&] { ticketId = newTicket(); },
         [&] { return int(runSync(support->listTickets()).size()); }},
        {"ticket message",
         [&] {
             ticketId = newTicket();
             return QStringLiteral("/api/support/tickets/%1/messages").arg(ticketId);
         },
         [&] { runSync(support->reply(ticketId, QStringLiteral("It started after the last update."))); },
         [&] { return userMessages(ticketId); }},
        {"VPN connect", [] { return QStringLiteral("/api/vpn/connect"); },
         [&] { runSync(vpn->connect(QStringLiteral("VLESS_REALITY"), QString(), QStringLiteral("node_nl_vless_1"))); },
         [&] { return int(backend.allocatedSessions().size()); }},
    };
    for (const ActedCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.path();
        const int heldBefore = c.held();
        // The client's connection is open and kept alive, as it is after any earlier call.
        runSync(http->get(QStringLiteral("/api/health"), false));
        const QString route = QStringLiteral("POST ") + path;
        const int hitsBefore = backend.hits(route);
        const QByteArray armedPath = path.toUtf8();
        backend.arm({"POST", armedPath.constData(), "acted-cut"});

        ASSERT_NO_THROW(c.call()) << "the request sent again got the first answer";
        EXPECT_EQ(backend.hits(route), hitsBefore + 2) << "the cut request was sent again";
        EXPECT_EQ(c.held(), heldBefore + 1);
        backend.disarm();
    }
}

// Every family's mutating calls, sent twice with one key as a client repeats a call
// whose answer it lost: the repeat gets the first answer, status and body, and what
// the backend holds changed once.
TEST_F(RepeatedCallFaults, ARepeatedKeyGetsTheFirstAnswerAndActsOnce)
{
    QString ticketId;
    struct RepeatCase {
        const char *name;
        std::function<QString()> path; // the route, once the case is set up
        Json body;
        bool authenticated;
        std::function<std::string()> held; // what the backend holds of what the call makes; none: the answer shows it
    };
    const RepeatCase cases[] = {
        {"sign-in: one token pair", [] { return QStringLiteral("/api/auth/login"); },
         {{"email", "demo@tovra.test"}, {"password", "demo-password-1"}, {"device", {{"publicKey", "device-key-1"}}}},
         false, nullptr},
        {"ticket creation: one ticket", [] { return QStringLiteral("/api/support/tickets"); },
         {{"subject", "Slow speed"}, {"message", "Downloads crawl on every server."}, {"category", "CONNECTION"}}, true,
         [&] { return std::to_string(runSync(support->listTickets()).size()); }},
        {"ticket message: one message",
         [&] {
             ticketId = newTicket();
             return QStringLiteral("/api/support/tickets/%1/messages").arg(ticketId);
         },
         {{"message", "It started after the last update."}}, true,
         [&] { return std::to_string(userMessages(ticketId)); }},
        {"VPN connect: one session", [] { return QStringLiteral("/api/vpn/connect"); },
         {{"protocol", "VLESS_REALITY"}, {"serverId", "node_nl_vless_1"}}, true,
         [&] { return backend.allocatedSessions().join(QStringLiteral(", ")).toStdString(); }},
        {"trial: started once", [] { return QStringLiteral("/api/subscriptions/trial"); }, Json::object(), true,
         [&] { return read(QStringLiteral("/api/subscriptions/me"), "subscription"); }},
        // Last: the next subscription read would complete the purchase it hands off.
        {"checkout hand-off: one hand-off", [] { return QStringLiteral("/api/payments/yookassa/handoff"); },
         {{"plan", "premium"}, {"durationDays", 30}}, true, nullptr},
    };
    int row = 0;
    for (const RepeatCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray key = QByteArray::number(++row).rightJustified(32, 'a');
        const QString path = c.path();
        const std::string before = c.held ? c.held() : std::string();
        const Answer first = send("POST", path, c.body, key, c.authenticated);
        ASSERT_GE(first.status, 200) << first.body;
        ASSERT_LT(first.status, 300) << first.body;
        const std::string afterFirst = c.held ? c.held() : std::string();
        if (c.held) {
            ASSERT_NE(afterFirst, before) << "the first call acted";
        }

        const Answer again = send("POST", path, c.body, key, c.authenticated);
        EXPECT_EQ(again.status, first.status);
        EXPECT_EQ(again.body, first.body);
        if (c.held) {
            EXPECT_EQ(c.held(), afterFirst) << "the repeat acted again";
        }
    }
}

// A key names one request: met again with another body or on another route, it
// is refused and nothing is made; met again with the same request, it answers as
// the first time did.
TEST_F(RepeatedCallFaults, AnIdempotencyKeyAnswersOnlyTheRequestItWasFirstUsedFor)
{
    const auto post = [&](const char *path, const Json &body, const QByteArray &key) {
        return send("POST", QString::fromLatin1(path), body, key);
    };
    const Json ticket = {{"subject", "Slow speed"}, {"message", "Downloads crawl on every server."}};
    const QByteArray key = "0123456789abcdef0123456789abcdef";
    const auto first = post("/api/support/tickets", ticket, key);
    ASSERT_EQ(first.status, 201);

    struct ReuseCase {
        const char *name;
        const char *path;
        Json body;
        int status;
    };
    const ReuseCase cases[] = {
        {"the same request", "/api/support/tickets", ticket, 201},
        {"another body", "/api/support/tickets", {{"subject", "Slow speed"}, {"message", "Another text entirely."}}, 422},
        {"another route", "/api/vpn/connect", {{"protocol", "VLESS_REALITY"}, {"serverId", "node_nl_vless_1"}}, 422},
    };
    for (const ReuseCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto again = post(c.path, c.body, key);
        EXPECT_EQ(again.status, c.status);
        if (c.status == 201) {
            EXPECT_EQ(again.body, first.body);
        } else {
            EXPECT_EQ(Json::parse(again.body, nullptr, false).value("code", std::string()),
                      "IDEMPOTENCY_KEY_REUSED");
        }
    }
    EXPECT_EQ(runSync(support->listTickets()).size(), 1);
    EXPECT_EQ(backend.allocatedSessions(), QStringList());
}

} // namespace
} // namespace tovra::faults
