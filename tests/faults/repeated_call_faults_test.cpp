// Calls the backend carried out while their answer was lost: the kept-alive
// connection is cut before the answer goes out, and the network layer sends the
// request again by itself with the same Idempotency-Key. The user meant one
// ticket, one message, one session, and the backend holds exactly that.

#include "core/api/backend_http_client.h"
#include "core/vpn/backend/backend_vpn_service.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/data/backend_email_auth_service.h"
#include "features/subscription/data/backend_payment_quote_service.h"
#include "features/subscription/data/backend_subscription_service.h"
#include "features/subscription/data/family_api_service.h"
#include "features/support/data/support_api_service.h"
#include "tests/faults/fault_rig.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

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

// Every call a screen offers again after a failure, made as the screen makes it:
// through the one service (and so the one client) the screen keeps while it offers
// the call. The backend acts and the answer is lost, the network layer's own resend
// too; the user's repeat of the same content gets what the first attempt made, and
// changed content is a new call that acts.
TEST_F(RepeatedCallFaults, AScreensRepeatOfACallWhoseAnswerWasLostActsOnce)
{
    FamilyApiService family;
    BackendSubscriptionService subscription;
    BackendPaymentQuoteService payments;
    BackendEmailAuthService email;
    BackendAuthService auth;
    QString ticketId;
    QString memberId;
    const auto code = [&](const char *purpose, const QString &mail) {
        QString captured;
        EXPECT_TRUE(backend.waitForLine(QRegularExpression(QString::fromLatin1(purpose) + QStringLiteral(" code for ")
                                                           + QRegularExpression::escape(mail)
                                                           + QStringLiteral(": (\\d{6})")),
                                        captured));
        return captured;
    };
    const auto verified = [&](const QString &mail) {
        runSync(email.requestEmailVerification(mail));
        return runSync(email.confirmEmailVerification(code("email-verification", mail), mail));
    };
    const auto invite = [&](const char *mail) {
        return runSync(family.invite(QString::fromLatin1(mail))).member.id;
    };
    const auto removeMember = [&](const QString &id) { runSync(family.removeMember(id)); };
    const auto clearDevices = [&](const QString &id) { runSync(family.clearAllocation(id)); };
    QString verifiedMail;
    QString token;
    QString sentCode;
    QString recoveryCode;

    struct RepeatCase {
        const char *name;
        std::function<QString()> route; // "METHOD /path", once the case is set up
        std::function<void()> call;
        std::function<void()> changed; // the same call with other content; none when it has none
    };
    const RepeatCase cases[] = {
        {"ticket creation", [] { return QStringLiteral("POST /api/support/tickets"); }, [&] { newTicket(); },
         [&] {
             runSync(support->createTicket(QStringLiteral("Cannot connect"), QStringLiteral("It fails on every server."),
                                           QStringLiteral("TECHNICAL")));
         }},
        {"ticket reply",
         [&] {
             ticketId = newTicket();
             return QStringLiteral("POST /api/support/tickets/%1/messages").arg(ticketId);
         },
         [&] { runSync(support->reply(ticketId, QStringLiteral("It started after the last update."))); },
         [&] { runSync(support->reply(ticketId, QStringLiteral("It started after the update."))); }},
        {"trial activation", [] { return QStringLiteral("POST /api/subscriptions/trial"); },
         [&] { runSync(subscription.activateTrial()); }, nullptr},
        {"checkout hand-off", [] { return QStringLiteral("POST /api/payments/yookassa/handoff"); },
         [&] { runSync(payments.createCheckoutHandoff(std::nullopt, 30, LocalSubscriptionPlan::premium, QString())); },
         [&] { runSync(payments.createCheckoutHandoff(std::nullopt, 90, LocalSubscriptionPlan::premium, QString())); }},
        {"family creation",
         [&] {
             // A family plan, bought as the checkout hands it off.
             Json purchase = {{"plan", "family"}, {"durationDays", 30}};
             runSync(http->post(QStringLiteral("/api/payments/yookassa/handoff"), {.body = purchase}));
             runSync(http->get(QStringLiteral("/api/subscriptions/me")));
             return QStringLiteral("POST /api/family");
         },
         [&] { runSync(family.create()); }, nullptr},
        {"invitation", [] { return QStringLiteral("POST /api/family/invitations"); },
         [&] { memberId = invite("anna@tovra.test"); }, [&] { invite("boris@tovra.test"); }},
        {"member removal", [&] { return QStringLiteral("DELETE /api/family/members/") + memberId; },
         [&] { removeMember(memberId); }, nullptr},
        {"device removal",
         [&] {
             memberId = invite("vera@tovra.test");
             return QStringLiteral("DELETE /api/family/allocations/") + memberId;
         },
         [&] { clearDevices(memberId); }, nullptr},
        {"family closing", [] { return QStringLiteral("DELETE /api/family"); }, [&] { runSync(family.close()); },
         nullptr},
        {"e-mail code request", [] { return QStringLiteral("POST /api/auth/email-verification/request"); },
         [&] { runSync(email.requestEmailVerification(QStringLiteral("new-user@tovra.test"))); },
         [&] { runSync(email.requestEmailVerification(QStringLiteral("other-user@tovra.test"))); }},
        {"e-mail code entry",
         [&] { return QStringLiteral("POST /api/auth/email-verification/confirm"); },
         [&] {
             const QString mail = QStringLiteral("new-user@tovra.test");
             if (sentCode.isEmpty()) {
                 sentCode = code("email-verification", mail);
             }
             token = runSync(email.confirmEmailVerification(sentCode, mail));
             verifiedMail = mail;
         },
         nullptr},
        {"password recovery request", [] { return QStringLiteral("POST /api/auth/password-recovery/code/request"); },
         [&] { runSync(email.requestPasswordRecovery(QStringLiteral("demo@tovra.test"))); },
         [&] { runSync(email.requestPasswordRecovery(QStringLiteral("nobody@tovra.test"))); }},
        {"password change by code", [] { return QStringLiteral("POST /api/auth/password-recovery/code/confirm"); },
         [&] {
             const QString mail = QStringLiteral("demo@tovra.test");
             if (recoveryCode.isEmpty()) {
                 recoveryCode = code("password-recovery", mail);
             }
             runSync(email.confirmPasswordRecovery(recoveryCode, mail, QStringLiteral("demo-password-2")));
         },
         nullptr},
        // Last: the password change ends the session the calls above ran in.
        {"registration", [] { return QStringLiteral("POST /api/auth/register"); },
         [&] { runSync(auth.registerAccount(verifiedMail, token, QStringLiteral("new-password-1"), QStringLiteral("newbie"))); },
         [&] {
             const QString other = QStringLiteral("third-user@tovra.test");
             runSync(auth.registerAccount(other, verified(other), QStringLiteral("new-password-1"), QStringLiteral("third")));
         }},
        {"sign-in", [] { return QStringLiteral("POST /api/auth/login"); },
         [&] { runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-2"))); },
         [&] { runSync(auth.login(QStringLiteral("new-user@tovra.test"), QStringLiteral("new-password-1"))); }},
    };
    for (const RepeatCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString route = c.route();
        const int split = int(route.indexOf(QLatin1Char(' ')));
        const QByteArray method = route.left(split).toUtf8();
        const QByteArray path = route.mid(split + 1).toUtf8();
        const int actedBefore = backend.acted(route);
        // The answer and the network layer's resend of the request are both lost.
        backend.arm({method.constData(), path.constData(), "acted-cut", 503, 2});
        EXPECT_ANY_THROW(c.call()) << "the answer was lost";
        backend.disarm();
        if (backend.acted(route) != actedBefore + 1) {
            ADD_FAILURE() << "the backend acted before the answer was lost";
            continue;
        }

        // A row that fails leaves the next ones their state: the others still run.
        EXPECT_NO_THROW(c.call()) << "the repeat got what the first attempt made";
        EXPECT_EQ(backend.acted(route), actedBefore + 1) << "the repeat acted again";
        if (c.changed) {
            const int actedAfterRepeat = backend.acted(route);
            EXPECT_NO_THROW(c.changed());
            EXPECT_EQ(backend.acted(route), actedAfterRepeat + 1) << "changed content is a new call";
        }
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
