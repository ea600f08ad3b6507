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

    TempDir temp;
    FakePlatform platform{temp.path()};
    ProcessWideStateGuard guard;
    FaultyDevBackend backend;
    std::shared_ptr<BackendHttpClient> http;
    std::unique_ptr<SupportApiService> support;
    std::unique_ptr<BackendVpnService> vpn;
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

// A key names one request: met again with another body or on another route, it
// is refused and nothing is made; met again with the same request, it answers as
// the first time did.
TEST_F(RepeatedCallFaults, AnIdempotencyKeyAnswersOnlyTheRequestItWasFirstUsedFor)
{
    const std::optional<QString> token = runSync(AuthLocalSession::getAccessToken());
    ASSERT_TRUE(token.has_value());
    QNetworkAccessManager network;
    const auto post = [&](const char *path, const Json &body, const QByteArray &key) {
        QNetworkRequest request(QUrl(backend.origin() + QString::fromLatin1(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        request.setRawHeader("Idempotency-Key", key);
        QNetworkReply *reply = network.post(request, QByteArray::fromStdString(body.dump()));
        EXPECT_TRUE(pumpUntil([&] { return reply->isFinished(); }));
        const std::pair<int, QByteArray> answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                                reply->readAll()};
        reply->deleteLater();
        return answer;
    };
    const Json ticket = {{"subject", "Slow speed"}, {"message", "Downloads crawl on every server."}};
    const QByteArray key = "0123456789abcdef0123456789abcdef";
    const auto first = post("/api/support/tickets", ticket, key);
    ASSERT_EQ(first.first, 201);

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
        EXPECT_EQ(again.first, c.status);
        if (c.status == 201) {
            EXPECT_EQ(again.second.toStdString(), first.second.toStdString());
        } else {
            EXPECT_EQ(Json::parse(again.second.toStdString(), nullptr, false).value("code", std::string()),
                      "IDEMPOTENCY_KEY_REUSED");
        }
    }
    EXPECT_EQ(runSync(support->listTickets()).size(), 1);
    EXPECT_EQ(backend.allocatedSessions(), QStringList());
}

} // namespace
} // namespace tovra::faults
