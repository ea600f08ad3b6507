/*
 * Runs the development backend as a separate process and checks its HTTP answers, its refusal of
 * unusable ports and its held change feed. Each test starts the program on port 0, reads the
 * origin it prints, and sends requests there through small helpers that wait in a local event
 * loop. The origin must be read before the first request, since the port is known only from that
 * output. The waits on processes and replies have time limits, so a silent backend fails a test
 * instead of hanging it.
 */
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QString devBackendPath()
{
    // The environment variable wins over the folder of the running program.
    const QByteArray dir = qgetenv("TOVRA_TEST_BINARY_DIR");
    return (dir.isEmpty() ? QCoreApplication::applicationDirPath() : QString::fromLocal8Bit(dir))
        + QStringLiteral("/tovra_dev_backend");
}

struct Got {
    int status = 0;
    QByteArray body;
};

// Turns an asynchronous request into a blocking call. When the time limit passes or no connection
// is made, the status attribute is missing and converts to 0, which no expected status equals. An
// HTTP error such as 501 still delivers its body, so callers can inspect both.
Got get(QNetworkAccessManager &nam, const QString &url, const QByteArray &method = "GET")
{
    QNetworkRequest request{QUrl(url)};
    QNetworkReply *reply = nam.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Got got{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    // The reply is deleted later by the event loop rather than at once, as Qt asks for replies.
    reply->deleteLater();
    return got;
}

// Reads the backend's output until its "listening on" line (families may print lines
// before it) and returns the origin it names, or an empty text.
QString waitForOrigin(QProcess &backend)
{
    static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
    QByteArray output;
    for (;;) {
        const auto match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            return match.captured(1);
        }
        // The limit applies to each wait for new output, not to the whole search. The wait also
        // fails when the process ends, so a backend that exits early gives an empty origin without
        // the full delay.
        if (!backend.waitForReadyRead(10000)) {
            return {};
        }
        // Output is collected across reads because the text may arrive in pieces, and a single
        // piece need not contain a match.
        output += backend.readAllStandardOutput();
    }
}

} // namespace

// The real executable, as `scripts/run` starts it.
TEST(DevBackend, AnswersHealthAndReportsEverythingElseAsNotImplemented)
{
    QProcess backend;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    backend.start(devBackendPath(), {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(backend.waitForStarted(10000)) << backend.errorString().toStdString();
    const QString origin = waitForOrigin(backend);
    ASSERT_FALSE(origin.isEmpty());

    QNetworkAccessManager nam;
    const Got health = get(nam, origin + "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(nlohmann::json::parse(health.body.toStdString()), nlohmann::json({{"status", "ok"}}));

    // The last pair uses a known path with another method, so the health answer has to depend on
    // the method as well as the path. The second shows that a query string does not change the
    // outcome.
    for (const auto &[method, path] : QList<QPair<QByteArray, QString>>{{"POST", "/api/no-such-family/call"}, {"GET", "/api/no-such-family?x=1"}, {"POST", "/api/health"}}) {
        SCOPED_TRACE(method.toStdString() + " " + path.toStdString());
        const Got other = get(nam, origin + path, method);
        EXPECT_EQ(other.status, 501);
        const auto body = nlohmann::json::parse(other.body.toStdString());
        EXPECT_EQ(body.at("code"), "NOT_IMPLEMENTED");
        EXPECT_TRUE(body.at("message").is_string());
    }

    // The process is killed without a chance to shut down, then waited for, so it has ended before
    // the QProcess object is destroyed.
    backend.kill();
    backend.waitForFinished(10000);
}

TEST(DevBackend, RefusesABadPortAndAPortInUse)
{
    QProcess bad;
    // 99999 is above 65535, the highest TCP port, so the program has to exit by itself with an
    // error.
    bad.start(devBackendPath(), {QStringLiteral("--port"), QStringLiteral("99999")});
    ASSERT_TRUE(bad.waitForFinished(10000));
    EXPECT_NE(bad.exitCode(), 0);

    QProcess first;
    first.start(devBackendPath(), {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(first.waitForStarted(10000));
    const QString origin = waitForOrigin(first);
    ASSERT_FALSE(origin.isEmpty());
    QProcess second;
    second.start(devBackendPath(), {QStringLiteral("--port"), origin.section(QLatin1Char(':'), -1)});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains("cannot listen"));
    first.kill();
    first.waitForFinished(10000);
}

namespace {

// Works like get, with an optional bearer token and JSON body. An empty token leaves the
// Authorization header out altogether, which the test uses for the login and for the request
// expected to be refused.
Got send(QNetworkAccessManager &nam, const QString &url, const QByteArray &method, const QByteArray &token,
         const QByteArray &body = {})
{
    QNetworkRequest request{QUrl(url)};
    if (!token.isEmpty()) {
        request.setRawHeader("Authorization", "Bearer " + token);
    }
    if (!body.isEmpty()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
    QNetworkReply *reply = nam.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    Got got{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return got;
}

} // namespace

// The change feed holds a poll until the account changes; a new ticket is such a change.
TEST(DevBackend, TheChangeFeedHoldsAPollUntilTheAccountChanges)
{
    QProcess backend;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // This has to equal the password in the login body below, and must be set before the process
    // starts, since a child receives its environment only then.
    environment.insert(QStringLiteral("TOVRA_DEV_DEMO_PASSWORD"), QStringLiteral("demo-pass-1"));
    backend.setProcessEnvironment(environment);
    backend.start(devBackendPath(), {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(backend.waitForStarted(10000));
    const QString origin = waitForOrigin(backend);
    ASSERT_FALSE(origin.isEmpty());

    QNetworkAccessManager nam;
    const Got login = send(nam, origin + "/api/auth/login", "POST", {},
                           R"({"email":"demo@tovra.test","password":"demo-pass-1","device":{"publicKey":"k"}})");
    ASSERT_EQ(login.status, 200) << login.body.toStdString();
    const QByteArray token = QByteArray::fromStdString(nlohmann::json::parse(login.body.toStdString()).at("accessToken"));

    EXPECT_EQ(send(nam, origin + "/api/notifications/changes?revision=", "GET", {}).status, 401);
    // With an empty revision the feed is expected to answer without waiting for a change; the
    // revision it returns is the starting point for the held poll.
    const Got first = send(nam, origin + "/api/notifications/changes?revision=", "GET", token);
    ASSERT_EQ(first.status, 200);
    const std::string revision = nlohmann::json::parse(first.body.toStdString()).at("revision");

    // A held poll, answered by the creation of a ticket on a second connection.
    QNetworkRequest poll{QUrl(origin + "/api/notifications/changes?revision=" + QString::fromStdString(revision))};
    poll.setRawHeader("Authorization", "Bearer " + token);
    // Sent directly rather than through send, which would block here until the reply came and
    // leave no chance to create the ticket.
    QNetworkReply *held = nam.get(poll);
    QEventLoop wait;
    // Running the event loop for 300 ms lets the request go out and gives a premature answer time
    // to arrive. Without it the reply would be unfinished simply because nothing had been
    // processed yet.
    QTimer::singleShot(300, &wait, &QEventLoop::quit);
    wait.exec();
    EXPECT_FALSE(held->isFinished()) << "the feed holds the request";
    QNetworkAccessManager other;
    const Got created = send(other, origin + "/api/support/tickets", "POST", token,
                             R"({"subject":"Slow","message":"It is slow since Monday","category":"CONNECTION"})");
    EXPECT_EQ(created.status, 201) << created.body.toStdString();
    // The held reply may already finish while send runs its own event loop for the ticket. Its
    // finished signal would then be past, and waiting for it would last the full ten seconds.
    if (!held->isFinished()) {
        QEventLoop done;
        QObject::connect(held, &QNetworkReply::finished, &done, &QEventLoop::quit);
        QTimer::singleShot(10000, &done, &QEventLoop::quit);
        done.exec();
    }
    ASSERT_TRUE(held->isFinished());
    // A changed revision shows that the poll ended because of the ticket and not with the old
    // state after a timeout.
    EXPECT_NE(nlohmann::json::parse(held->readAll().toStdString()).at("revision"), revision);
    held->deleteLater();

    const Got tickets = send(nam, origin + "/api/support/tickets", "GET", token);
    // Exactly one ticket means the account started with none and the creation was stored once.
    EXPECT_EQ(nlohmann::json::parse(tickets.body.toStdString()).at("tickets").size(), 1u);
    const Got items = send(nam, origin + "/api/notifications", "GET", token);
    EXPECT_EQ(nlohmann::json::parse(items.body.toStdString()).at("items").at(0).at("kind"), "SUBSCRIPTION_EXPIRING");

    backend.kill();
    backend.waitForFinished(10000);
}
