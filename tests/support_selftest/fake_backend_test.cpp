/*
 * Exercises FakeBackend over real loopback sockets: each test scripts routes, sends requests, then
 * compares what the client received with what the backend recorded. Most requests go through
 * QNetworkAccessManager; send only starts one, while fetch also waits for it through finish, which
 * copies the reply into a Fetched. Tests that must act while a reply is outstanding call send
 * first and finish later. The chunked and malformed cases write raw bytes to a QTcpSocket instead,
 * to control the exact wire format. Every test has its own backend and network manager, so
 * recorded requests and connections start from zero.
 */
#include "tests/support/fake_backend.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tovra;

namespace {

// Copy of a reply's results that stays usable after the QNetworkReply is gone. A status of 0 means
// no HTTP status line was received, because an unset attribute converts to 0.
struct Fetched {
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    // HTTP header names ignore case, so the comparison does too. The first match wins, and an
    // absent header gives the same empty array as a header with an empty value.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) {
                return value;
            }
        }
        return {};
    }
};

// Runs the event loop until `reply` has finished; the cap only stops a broken test from hanging.
Fetched finish(QNetworkReply *reply)
{
    // A reply that is already finished will not emit the signal again, so entering the loop for it
    // would wait for the full cap.
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The loop is the timer's context object, so a timer still pending when the loop goes out
        // of scope is dropped and cannot call into a dead object.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    Fetched out;
    // This is false when the cap ended the wait, which lets a test tell a stalled reply from a
    // completed one.
    out.finished = reply->isFinished();
    out.error = reply->error();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    out.headers = reply->rawHeaderPairs();
    // finish takes over the reply: everything needed has been copied above, and the caller must
    // not use the pointer afterwards.
    reply->deleteLater();
    return out;
}

// Fixture that pairs one backend with one client; the helpers below build each URL from the
// backend's own origin.
class FakeBackendTest : public ::testing::Test {
protected:
    // Returns while the request is still in flight; the caller must hand the reply to finish,
    // which also disposes of it. The target is appended to the origin as it stands, so it needs
    // its leading slash and any percent-encoding already in place.
    QNetworkReply *send(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {},
                        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(QUrl(backend.origin() + pathAndQuery));
        // Qt 6 follows redirects by default; the manual policy lets a 3xx answer reach the test
        // itself.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : headers) {
            request.setRawHeader(name, value);
        }
        // An empty body is sent as a request without upload data, so callers cannot express the
        // difference between the two.
        if (body.isEmpty()) {
            return nam.sendCustomRequest(request, method);
        }
        return nam.sendCustomRequest(request, method, body);
    }
    // Not usable for a held route unless the hold was released beforehand, since it would block
    // here until the cap in finish.
    Fetched fetch(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {},
                  const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        return finish(send(method, pathAndQuery, body, headers));
    }

    // Declared before the network manager so that it is destroyed after it, and the client never
    // outlives its server.
    FakeBackend backend;
    QNetworkAccessManager nam;
};

} // namespace

TEST_F(FakeBackendTest, OriginIsLoopbackWithTheChosenPort)
{
    // Port 0 only ever means "pick one for me" when binding, so a non-zero value shows that the
    // real port is reported.
    EXPECT_NE(backend.port(), 0);
    EXPECT_EQ(backend.origin(), QStringLiteral("http://127.0.0.1:%1").arg(backend.port()));
}

TEST_F(FakeBackendTest, RecordsMethodPathQueryHeadersAndBodyAndSendsTheScriptedReply)
{
    backend.on("POST", "/api/things",
               FakeReply::json(201, R"({"ok":true})").withHeader("x-request-id", "req-7").withHeader("X-Twice", "a").withHeader("X-Twice", "b"));
    // The bytes c3 ab are the UTF-8 form of one letter, and 5.0 is a float with no fraction; both
    // would change if the body were re-encoded or its numbers normalised on the way.
    const QByteArray body = "{\"name\":\"Zo\xc3\xab\",\"n\":5.0}";
    const Fetched reply = fetch("POST", "/api/things?a=1&b=two%20words", body,
                                {{"Authorization", "Bearer tok"}, {"Idempotency-Key", "k1"}, {"Content-Type", "application/json"}});

    ASSERT_TRUE(reply.finished);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(reply.header("x-request-id"), "req-7");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");

    ASSERT_EQ(backend.requests().size(), 1);
    const FakeRequest &seen = backend.requests().first();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/things");
    // The query is kept in its encoded form, while queryValue decodes it: b=two%20words gives "two
    // words".
    EXPECT_EQ(seen.query, "a=1&b=two%20words");
    EXPECT_EQ(seen.queryValue("b"), "two words");
    EXPECT_EQ(seen.header("authorization"), "Bearer tok");
    EXPECT_EQ(seen.header("AUTHORIZATION"), "Bearer tok");
    EXPECT_EQ(seen.header("idempotency-key"), "k1");
    EXPECT_FALSE(seen.hasHeader("Cookie"));
    EXPECT_EQ(seen.body, body);
    // Parsing and dumping again must return the same text. A JSON object with sorted keys would
    // put "n" before "name", so this also shows that the key order is kept.
    EXPECT_EQ(seen.json().dump(), "{\"name\":\"Zo\xc3\xab\",\"n\":5.0}");
    EXPECT_TRUE(seen.matched);
}

TEST_F(FakeBackendTest, MatchesMethodAndExactPathAndAnswersTheRestWith404)
{
    backend.onJson("GET", "/api/servers", 200, R"({"route":"bare"})");
    // A route may include a query in its target, and then it has to win over the bare path
    // registered above.
    backend.onJson("GET", "/api/servers?include_cascades=1", 200, R"({"route":"cascades"})");
    backend.onJson("POST", "/api/servers", 200, R"({"route":"post"})");

    struct Case {
        QByteArray method;
        QString target;
        int status;
        QByteArray route; // expected "route" value, empty for the 404
    };
    // A query that no route names falls back to the bare path, so include_cascades=0 answers
    // "bare". A different method, a trailing slash, a shorter path or different letter case finds
    // nothing.
    const QList<Case> cases = {
        {"GET", "/api/servers", 200, "bare"},
        {"GET", "/api/servers?include_cascades=1", 200, "cascades"},
        {"GET", "/api/servers?include_cascades=0", 200, "bare"},
        {"POST", "/api/servers", 200, "post"},
        {"DELETE", "/api/servers", 404, ""},
        {"GET", "/api/servers/", 404, ""},
        {"GET", "/api/server", 404, ""},
        {"GET", "/API/servers", 404, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method.toStdString() + " " + c.target.toStdString());
        const Fetched reply = fetch(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        const auto json = nlohmann::ordered_json::parse(reply.body.toStdString());
        // An unmatched request gets a JSON error body and is still recorded, only with matched set
        // to false.
        if (c.route.isEmpty()) {
            EXPECT_EQ(json.at("code"), "NOT_FOUND");
            EXPECT_EQ(reply.header("Content-Type"), "application/json");
            EXPECT_FALSE(backend.lastRequest().matched);
        } else {
            EXPECT_EQ(json.at("route"), c.route.toStdString());
            EXPECT_TRUE(backend.lastRequest().matched);
        }
    }
    EXPECT_EQ(backend.requests().size(), cases.size());
    EXPECT_EQ(backend.unmatchedRequests().size(), 4);
    // A bare path counts requests with any query: the plain GET, include_cascades=1 and
    // include_cascades=0 make three. A target with a query counts only that query, hence one
    // below.
    EXPECT_EQ(backend.requestsTo("GET", "/api/servers").size(), 3);
    EXPECT_EQ(backend.requestsTo("GET", "/api/servers?include_cascades=1").size(), 1);
}

TEST_F(FakeBackendTest, SequenceAnswersInTurnAndRepeatsItsLastReply)
{
    backend.onSequence("GET", "/api/me", {FakeReply::json(401, R"({"code":"UNAUTHORIZED"})"), FakeReply::json(200, R"({"id":1})")});
    EXPECT_EQ(fetch("GET", "/api/me").status, 401);
    EXPECT_EQ(fetch("GET", "/api/me").status, 200);
    // The list holds two replies, so this third call runs past its end and must get the second one
    // again.
    const Fetched third = fetch("GET", "/api/me");
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, R"({"id":1})");
    EXPECT_EQ(backend.callCount("GET", "/api/me"), 3);

    // A new route for the same method and path starts afresh.
    backend.onJson("GET", "/api/me", 503, R"({})");
    EXPECT_EQ(fetch("GET", "/api/me").status, 503);
    // The count belongs to the route and not to the path: the three earlier calls went to the
    // replaced route, so only the 503 counts.
    EXPECT_EQ(backend.callCount("GET", "/api/me"), 1);
}

TEST_F(FakeBackendTest, HandlerComputesTheReplyFromTheRequest)
{
    // The handler runs once per request and sees the parsed request, so the reply can carry values
    // from both the body and the headers.
    backend.onRequest("POST", "/api/echo", [](const FakeRequest &request) {
        nlohmann::ordered_json out = {{"got", request.json().at("value")}, {"key", request.header("idempotency-key").toStdString()}};
        return FakeReply::json(200, out);
    });
    const Fetched reply = fetch("POST", "/api/echo", R"({"value":42})", {{"Idempotency-Key", "abc"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(reply.body, R"({"got":42,"key":"abc"})");

    // A handler that throws answers 500 instead of taking the test down.
    EXPECT_EQ(fetch("POST", "/api/echo", "not json").status, 500);
}

TEST_F(FakeBackendTest, HeldReplyWaitsForTheTestWhileOtherRoutesAnswer)
{
    backend.onJson("GET", "/api/status", 200, R"({"status":"ok"})");
    // The hold is placed before the request is sent, so the request cannot slip past it.
    HeldReply held = backend.holdNext("POST", "/api/vpn/connect");

    // Uses send because fetch would wait for a reply that only the test itself can release.
    QNetworkReply *pending = send("POST", "/api/vpn/connect", R"({"serverId":"s1"})", {{"Content-Type", "application/json"}});
    // The held request can be read only once it has arrived, so a failed wait stops the test here.
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_EQ(held.request().json().at("serverId"), "s1");

    // Another call gets through while the first one is held.
    EXPECT_EQ(fetch("GET", "/api/status").status, 200);
    EXPECT_FALSE(pending->isFinished());

    held.release(FakeReply::json(202, R"({"sessionId":"x"})"));
    const Fetched reply = finish(pending);
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, R"({"sessionId":"x"})");

    // Only the next request was held: the route (here none) answers the one after.
    EXPECT_EQ(fetch("POST", "/api/vpn/connect").status, 404);
}

TEST_F(FakeBackendTest, ReleaseBeforeArrivalAndReleaseWithTheRouteReply)
{
    backend.onSequence("GET", "/api/a", {FakeReply::json(200, R"({"n":1})"), FakeReply::json(200, R"({"n":2})")});
    HeldReply early = backend.holdNext("GET", "/api/a");
    // A reply given before the request exists is kept and used as soon as it arrives.
    early.release(FakeReply::json(418, R"({})"));
    EXPECT_EQ(fetch("GET", "/api/a").status, 418);
    // The 418 came from the hold and not from the route, so the route's count stays at 0 and its
    // sequence has not moved.
    EXPECT_EQ(backend.callCount("GET", "/api/a"), 0);

    HeldReply routed = backend.holdNext("GET", "/api/a");
    QNetworkReply *pending = send("GET", "/api/a");
    ASSERT_TRUE(routed.waitForArrival());
    // Releasing without a reply passes the request on to the route. It gets n 1, the first entry,
    // and the next fetch gets n 2, which confirms that the early release used up neither.
    routed.release();
    EXPECT_EQ(finish(pending).body, R"({"n":1})");
    EXPECT_EQ(fetch("GET", "/api/a").body, R"({"n":2})");
}

TEST_F(FakeBackendTest, HeadFirstThenBodyWhenTheTestSaysSo)
{
    HeldReply held = backend.holdNext("GET", "/api/slow");
    QNetworkReply *pending = send("GET", "/api/slow");
    ASSERT_TRUE(held.waitForArrival());

    // Sends the status and headers only, so the client can be examined while the body is still
    // owed.
    held.releaseHead(FakeReply::json(200, R"({"late":true})").withHeader("x-request-id", "r9"));
    {
        QEventLoop loop;
        // This signal marks the arrival of the headers. Waiting with finish would not work here,
        // because the reply cannot finish before finishBody is called.
        QObject::connect(pending, &QNetworkReply::metaDataChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    EXPECT_EQ(pending->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(pending->rawHeader("x-request-id"), "r9");
    EXPECT_FALSE(pending->isFinished());

    held.finishBody();
    const Fetched reply = finish(pending);
    EXPECT_EQ(reply.body, R"({"late":true})");
}

TEST_F(FakeBackendTest, DelayedRepliesStillArriveWhole)
{
    // Only the complete bodies are checked and not the elapsed time, so a slow machine does not
    // make this fail.
    backend.on("GET", "/api/delayed", FakeReply::json(200, R"({"a":1})").withDelay(20));
    backend.on("GET", "/api/body-delayed", FakeReply::json(200, R"({"b":2})").withBodyDelay(20));
    EXPECT_EQ(fetch("GET", "/api/delayed").body, R"({"a":1})");
    EXPECT_EQ(fetch("GET", "/api/body-delayed").body, R"({"b":2})");
}

TEST_F(FakeBackendTest, RedirectIsDeliveredAsItIsAndNotFollowed)
{
    backend.on("GET", "/api/old", FakeReply::redirect(302, "/api/new"));
    // The target has a working route, so a client that followed the redirect would show up as a
    // 200 and as a recorded request.
    backend.onJson("GET", "/api/new", 200, R"({})");
    const Fetched reply = fetch("GET", "/api/old");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location"), "/api/new");
    EXPECT_TRUE(backend.requestsTo("GET", "/api/new").isEmpty());
}

TEST_F(FakeBackendTest, BodyBytesAndCharsetTravelUnchanged)
{
    // The byte e9 is a letter in ISO-8859-1 but not valid UTF-8 in this position, so any pass
    // through a UTF-8 string would alter it.
    const QByteArray latin1 = "{\"message\":\"caf\xe9\"}";
    backend.on("GET", "/api/latin", FakeReply::text(400, latin1, "application/json; charset=iso-8859-1"));
    backend.on("GET", "/api/html", FakeReply::text(502, "<html>bad gateway</html>", "text/html"));
    backend.on("GET", "/api/none", FakeReply::empty(204));

    const Fetched latin = fetch("GET", "/api/latin");
    EXPECT_EQ(latin.status, 400);
    EXPECT_EQ(latin.header("Content-Type"), "application/json; charset=iso-8859-1");
    EXPECT_EQ(latin.body, latin1);

    const Fetched html = fetch("GET", "/api/html");
    EXPECT_EQ(html.status, 502);
    EXPECT_EQ(html.body, "<html>bad gateway</html>");

    const Fetched none = fetch("GET", "/api/none");
    EXPECT_EQ(none.status, 204);
    EXPECT_TRUE(none.body.isEmpty());
}

TEST_F(FakeBackendTest, ConnectionIsKeptAliveBetweenCalls)
{
    backend.onJson("GET", "/api/one", 200, R"({})");
    fetch("GET", "/api/one");
    fetch("GET", "/api/one");
    fetch("GET", "/api/one");
    ASSERT_EQ(backend.requests().size(), 3);
    // Comparing the first and third request covers both gaps between calls. The fetches must run
    // one after the other, because the network manager opens further connections for parallel
    // requests.
    EXPECT_EQ(backend.requests()[0].connectionId, backend.requests()[2].connectionId);
    EXPECT_EQ(backend.openConnections(), 1);
}

TEST_F(FakeBackendTest, ConnectionResetIsANetworkFailureForTheClient)
{
    backend.on("GET", "/api/cut", FakeReply::connectionReset());
    const Fetched reply = fetch("GET", "/api/cut");
    ASSERT_TRUE(reply.finished);
    EXPECT_NE(reply.error, QNetworkReply::NoError);
    EXPECT_EQ(reply.status, 0);
    // QNetworkAccessManager tries once more on a connection cut before any reply.
    EXPECT_GE(backend.requestsTo("GET", "/api/cut").size(), 1);

    HeldReply held = backend.holdNext("GET", "/api/cut-later");
    QNetworkReply *pending = send("GET", "/api/cut-later");
    ASSERT_TRUE(held.waitForArrival());
    // Here the cut comes after the request has been received in full, while the client is waiting
    // for its reply.
    held.resetConnection();
    EXPECT_NE(finish(pending).error, QNetworkReply::NoError);
}

TEST_F(FakeBackendTest, ReadsChunkedBodiesAndPipelinedRequestsFromOneConnection)
{
    backend.onRequest("POST", "/api/echo", [](const FakeRequest &request) { return FakeReply::text(200, request.body, "text/plain"); });
    backend.onJson("GET", "/api/after", 200, R"({"after":true})");

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, backend.port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    // Chunk sizes are hexadecimal byte counts: 5 for "hello" and 7 for ", world", giving 12 bytes.
    // The extension after the semicolon and the trailer are not part of the body, and the second
    // request begins right after the blank line that ends the trailer. Its Connection: close makes
    // the backend hang up, which ends the loop below.
    socket.write("POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n"
                 "GET /api/after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray received;
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // Picks up bytes that are still buffered when the disconnect ends the loop.
    received += socket.readAll();

    ASSERT_EQ(backend.requests().size(), 2);
    EXPECT_EQ(backend.requests()[0].body, "hello, world");
    EXPECT_EQ(backend.requests()[1].path, "/api/after");
    // Pipelined replies must come back in request order. The first body cannot sit at position 0,
    // since a status line and headers precede it.
    const qsizetype first = received.indexOf("hello, world");
    const qsizetype second = received.indexOf(R"({"after":true})");
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
}

TEST_F(FakeBackendTest, MalformedRequestGets400AndTheConnectionCloses)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, backend.port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    // One word is not a request line, which needs a method, a target and a version.
    socket.write("NONSENSE\r\n\r\n");
    QByteArray received;
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    received += socket.readAll();
    EXPECT_TRUE(received.startsWith("HTTP/1.1 400 "));
    // A request that could not be parsed is answered but never recorded, not even as unmatched.
    EXPECT_TRUE(backend.requests().isEmpty());
}
