/*
 * Exercises the HTTP client for the backend against a local fake server: what a request carries,
 * how replies and failures become one object or one exception, and how the session is refreshed or
 * ended. The fixture replaces the scheduler with a manual one, so a time-out comes only when a
 * test advances the clock. Many tests hold a reply, change the session or the time while the
 * request is out, then release it and look at the outcome. Session and scheduler are process-wide,
 * which is why they are reset after each test.
 */
#include "core/api/backend_http_client.h"

#include "core/api/reply_body_limit.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/full_speed_http_sender.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/running_operation.h"
#include "tests/support/throwaway_tls_identity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// A placeholder for a call that wrongly succeeded: backendError has already recorded the failure,
// and its caller can go on comparing fields without a special case.
BackendApiException noError()
{
    return BackendApiException(-1, QStringLiteral("NO_ERROR"), QStringLiteral("the call succeeded"));
}

// Runs the task to its end and returns the exception it threw. Another exception type is not
// caught here and fails the test through GoogleTest.
template<typename T>
BackendApiException backendError(QCoro::Task<T> task)
{
    try {
        runSync(std::move(task));
    } catch (const BackendApiException &error) {
        return error;
    }
    ADD_FAILURE() << "expected a BackendApiException";
    return noError();
}

// QCoro tasks start running when they are created, so the calls are already under way together.
// Awaiting them in turn only gathers the results, in the order given, and the first one that
// throws ends the gathering.
QCoro::Task<std::vector<Json>> all(std::vector<QCoro::Task<Json>> tasks)
{
    std::vector<Json> results;
    for (auto &task : tasks) {
        results.push_back(co_await std::move(task));
    }
    co_return results;
}

// Gives each test its own fake platform, fake server and clock, and records the epochs of terminal
// session invalidations.
class BackendHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Scheduler::setInstance(&scheduler);
        // `listener` is the context object of this subscription, and the callback writes to a
        // member of the fixture.
        AuthLocalSession::terminalInvalidationGenerations().listen(
            &listener, [this](qint64 epoch) { invalidations.push_back(epoch); });
    }
    // GoogleTest runs this before the fixture's members are destroyed, so the scheduler registered
    // in SetUp still exists while the shared state is reset.
    void TearDown() override { ProcessWideStateGuard::resetAll(); }

    // Only the tokens vary between tests. The session generation is read at the moment of the
    // call, so a second sign-in during a test is made against the session that is current by then.
    void signIn(const QString &access = QStringLiteral("A1"), const QString &refresh = QStringLiteral("R1"))
    {
        runSync(AuthLocalSession::setBackendSession(access, refresh, QStringLiteral("u1"), QStringLiteral("d1"),
                                                    QStringLiteral("ann@example.com"), QStringLiteral("Ann"),
                                                    AuthLocalSession::sessionGeneration()));
    }
    // A missing token reads as an empty string, so tests can compare without unpacking an
    // optional.
    QString storedAccessToken() { return runSync(AuthLocalSession::getAccessToken()).value_or(QString()); }
    bool signedIn() { return runSync(AuthLocalSession::isAuthorized()); }
    // Terminal invalidations are delivered on a later turn.
    std::vector<qint64> deliveredInvalidations()
    {
        // Without this turn of the scheduler an invalidation that was already raised would not
        // show in the list yet.
        scheduler.runDue();
        return invalidations;
    }
    // A call answered with an endless body ends while it is read, over the cap.
    template<typename Call>
    void expectEndedOverTheCap(Call &call, const BackendHttpClient &through)
    {
        // The result of the first wait is kept before time is moved: a call that ends only after
        // the advance has hit its time-out, and that must still count as a failure.
        const bool endedWhileRead = pumpEventsUntil([&] { return call.done(); }, /*flushDeletes=*/false);
        if (!endedWhileRead) {
            scheduler.advance(2 * through.timeout()); // only so that a client that stopped reading ends
            ASSERT_TRUE(pumpEventsUntil([&] { return call.done(); }, /*flushDeletes=*/false));
        }
        EXPECT_TRUE(endedWhileRead) << "the call waited for a time-out";
        // An assertion leaves only this helper, not the calling test. It also keeps
        // rethrow_exception from getting a null pointer, which is not allowed.
        ASSERT_TRUE(call.state->error);
        try {
            std::rethrow_exception(call.state->error);
        } catch (const BackendApiException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("RESPONSE_TOO_LARGE"));
            EXPECT_EQ(error.message(), QStringLiteral("Backend response exceeds 8 MiB"));
        }
    }

    FakePlatform platform;
    // Must stay declared before `client`, whose initialiser asks it for the origin; members are
    // initialised in the order of their declaration.
    FakeBackend backend;
    ManualScheduler scheduler;
    QObject listener;
    std::vector<qint64> invalidations;
    // The slash and space after the origin are deliberate: the tests on this client work only if
    // the base address is normalised.
    BackendHttpClient client{{.baseUrl = backend.origin() + QStringLiteral("/ ")}};
};

// One call of each kind is made first, then the recorded requests are compared with a table in the
// same order.
TEST_F(BackendHttpClientTest, RequestsCarryTheHeadersOfTheirMethod)
{
    signIn();
    backend.onJson("GET", "/api/item", 200, R"({"ok":true})");
    backend.onJson("POST", "/api/item", 200, R"({})");
    backend.onJson("PUT", "/api/item", 200, R"({})");
    backend.onJson("DELETE", "/api/item", 200, R"({})");
    backend.onJson("POST", "/api/public", 200, R"({})");

    // ordered_json keeps the order of insertion, so "zeta" has to go out before "alpha". The value
    // 5.0 must keep its decimal point and not be sent as 5.
    Json body = Json::object();
    body["zeta"] = 1;
    body["alpha"] = 5.0;
    body["text"] = "Привет";

    EXPECT_EQ(runSync(client.get(QStringLiteral("/api/item")))["ok"], true);
    runSync(client.post(QStringLiteral("/api/item"), {.body = body}));
    runSync(client.put(QStringLiteral("/api/item"), body));
    runSync(client.deleteResource(QStringLiteral("/api/item")));
    runSync(client.post(QStringLiteral("/api/public"), {.authenticated = false}));

    // A key is exactly 32 lower-case hex digits; the anchors refuse a longer text that merely
    // contains them.
    const QRegularExpression key(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
    struct Expected {
        QByteArray method;
        QString path;
        bool bearer;
        bool idempotency;
        QByteArray body;
    };
    const QByteArray bodyText = QByteArray(R"({"zeta":1,"alpha":5.0,"text":"Привет"})");
    // GET is the one method here without an idempotency key. The public POST shows that the key
    // does not depend on being signed in, and DELETE that it does not depend on a body.
    const std::vector<Expected> expected{
        {"GET", "/api/item", true, false, {}},
        {"POST", "/api/item", true, true, bodyText},
        {"PUT", "/api/item", true, true, bodyText},
        {"DELETE", "/api/item", true, true, {}},
        {"POST", "/api/public", false, true, {}},
    };
    ASSERT_EQ(backend.requests().size(), qsizetype(expected.size()));
    // A set, so a key used twice would make it smaller than the four calls that carry one.
    QSet<QByteArray> keys;
    for (size_t i = 0; i < expected.size(); ++i) {
        const FakeRequest &request = backend.requests()[qsizetype(i)];
        SCOPED_TRACE(expected[i].method.toStdString() + " " + expected[i].path.toStdString());
        EXPECT_EQ(request.method, expected[i].method);
        EXPECT_EQ(request.path, expected[i].path);
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Authorization"), expected[i].bearer ? QByteArray("Bearer A1") : QByteArray());
        EXPECT_EQ(request.hasHeader("Idempotency-Key"), expected[i].idempotency);
        if (expected[i].idempotency) {
            EXPECT_TRUE(key.match(QString::fromLatin1(request.header("Idempotency-Key"))).hasMatch());
            keys.insert(request.header("Idempotency-Key"));
        }
        EXPECT_EQ(request.body, expected[i].body);
        // A call without a body must not announce a content type.
        EXPECT_EQ(request.hasHeader("Content-Type"), !expected[i].body.isEmpty());
        if (!expected[i].body.isEmpty()) {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
        }
    }
    EXPECT_EQ(keys.size(), 4) << "every mutating call gets a key of its own";
}

TEST_F(BackendHttpClientTest, PathsAreNormalisedAndKeepTheirQuery)
{
    backend.onJson("GET", "/", 200, R"({})");
    backend.onJson("GET", "/api/servers?include_cascades=1", 200, R"({"n":1})");

    EXPECT_EQ(client.baseUrl(), backend.origin());
    // A blank path becomes "/". In the next call the outer spaces go, a leading slash is added and
    // the query stays as it was. The `false` asks for no authentication, so no sign-in is needed.
    runSync(client.get(QStringLiteral("   "), false));
    EXPECT_EQ(runSync(client.get(QStringLiteral(" api/servers?include_cascades=1 "), false))["n"], 1);
    ASSERT_EQ(backend.requests().size(), 2);
    EXPECT_EQ(backend.requests()[0].target, "/");
    EXPECT_EQ(backend.requests()[1].target, "/api/servers?include_cascades=1");
}

// A non-null resultJson marks a case that succeeds; the error fields after it are then not looked
// at.
struct ReplyCase {
    const char *name;
    FakeReply reply;
    // Success: the JSON text of the result. Failure: the error fields.
    const char *resultJson;
    int status;
    const char *code;
    const char *message;
    const char *requestId;
};

TEST_F(BackendHttpClientTest, RepliesAreDecodedIntoAnObjectOrOneError)
{
    // The timestamp expected on errors that carry an HTTP status. Errors with status 0 have an
    // empty one.
    const QString now = QStringLiteral("2026-01-01T12:00:00.000Z");
    // Parses fine, but any copy of it would recurse 100,000 deep and overflow the stack.
    const QByteArray deep = "{\"code\":\"DEEP\",\"a\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    // The rows fix several priorities. A code is trimmed, so " RATE_LIMITED " becomes
    // RATE_LIMITED. A request id in the body, "r1", beats the header's, while a page without one
    // takes "req-7" from the header. Fields of the wrong kind count as absent, so 42 as a code
    // gives HTTP_409. A success that is valid JSON but no object is an error with status 0, yet a
    // blank or unparsable success is an empty object.
    const std::vector<ReplyCase> cases{
        {"error body nested 100,000 deep", FakeReply::json(400, deep), nullptr, 400, "HTTP_400",
         "Backend request failed", ""},
        {"reply nested 100,000 deep", FakeReply::json(200, deep), "{}", 0, "", "", ""},
        {"object", FakeReply::json(200, R"({"b":2,"a":1.0})"), R"({"b":2,"a":1.0})", 0, "", "", ""},
        {"no content", FakeReply::empty(204), "{}", 0, "", "", ""},
        {"blank body", FakeReply::text(200, " \n ", "application/json"), "{}", 0, "", "", ""},
        {"not JSON", FakeReply::text(200, "<html>ok</html>", "text/html"), "{}", 0, "", "", ""},
        {"Latin-1 named by charset",
         FakeReply::text(200, "{\"city\":\"S\xe3o Paulo\"}", "application/json; charset=ISO-8859-1"),
         R"({"city":"São Paulo"})", 0, "", "", ""},
        {"Latin-1 for a type without charset", FakeReply::text(200, "{\"name\":\"Jos\xe9\"}", "text/plain"),
         R"({"name":"José"})", 0, "", "", ""},
        {"UTF-8 for JSON without charset", FakeReply::text(200, "{\"name\":\"Jos\xc3\xa9\"}", "application/json"),
         R"({"name":"José"})", 0, "", "", ""},
        {"list", FakeReply::json(200, R"([1,2])"), nullptr, 0, "INVALID_RESPONSE",
         "Backend returned a non-object JSON response", ""},
        {"text value", FakeReply::json(201, R"("done")"), nullptr, 0, "INVALID_RESPONSE",
         "Backend returned a non-object JSON response", ""},
        {"HTML error page",
         FakeReply::text(502, "<html>Bad gateway</html>", "text/html").withHeader("X-Request-Id", "req-7"), nullptr,
         502, "HTTP_502", "Backend request failed", "req-7"},
        {"error fields of the wrong kind", FakeReply::json(409, R"({"code":42,"message":"  ","requestId":7})"),
         nullptr, 409, "HTTP_409", "Backend request failed", ""},
        {"backend error", FakeReply::json(429, R"({"code":" RATE_LIMITED ","message":"Slow down","requestId":"r1"})")
                              .withHeader("x-request-id", "header-id"),
         nullptr, 429, "RATE_LIMITED", "Slow down", "r1"},
        {"informational-looking redirect", FakeReply::redirect(302, "/elsewhere"), nullptr, 302, "HTTP_302",
         "Backend request failed", ""},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", "/api/case", c.reply);
        if (c.resultJson) {
            const Json result = runSync(client.get(QStringLiteral("/api/case"), false));
            // Comparing the dumped texts also checks the order of keys and the difference between
            // 1 and 1.0, which a comparison of the JSON values would treat as equal numbers.
            EXPECT_EQ(result.dump(), Json::parse(c.resultJson).dump());
        } else {
            const BackendApiException error = backendError(client.get(QStringLiteral("/api/case"), false));
            EXPECT_EQ(error.statusCode(), c.status);
            EXPECT_EQ(error.code(), QString::fromUtf8(c.code));
            EXPECT_EQ(error.message(), QString::fromUtf8(c.message));
            EXPECT_EQ(error.requestId(), QString::fromUtf8(c.requestId));
            // A reply that cannot be used, such as a list, reports status 0 and no timestamp even
            // though the server answered with 200 or 201.
            EXPECT_EQ(error.timestamp(), c.status == 0 ? QString() : now);
        }
    }
}

// The redirect surfaces as an ordinary HTTP error with its own status, and the bearer token is not
// carried to another origin.
TEST_F(BackendHttpClientTest, RedirectsAreNeverFollowedAndTheTokenStaysHome)
{
    signIn();
    // A second server on its own origin, so a followed redirect would leave a recorded request
    // there.
    FakeBackend elsewhere;
    elsewhere.onJson("GET", "/steal", 200, R"({"stolen":true})");
    backend.on("GET", "/api/me", FakeReply::redirect(307, (elsewhere.origin() + "/steal").toUtf8()));

    const BackendApiException error = backendError(client.get(QStringLiteral("/api/me")));
    EXPECT_EQ(error.statusCode(), 307);
    EXPECT_EQ(error.code(), QStringLiteral("HTTP_307"));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST_F(BackendHttpClientTest, TransportFailuresAreNetworkErrors)
{
    backend.on("GET", "/api/cut", FakeReply::connectionReset());
    const BackendApiException cut = backendError(client.get(QStringLiteral("/api/cut"), false));
    EXPECT_EQ(cut.statusCode(), 0);
    EXPECT_EQ(cut.code(), QStringLiteral("NETWORK_ERROR"));
    // The wording comes from below the client, so the test asks only that there is some.
    EXPECT_FALSE(cut.message().isEmpty());
    EXPECT_TRUE(cut.timestamp().isEmpty());

    // The inner block destroys the server and leaves an origin where nobody listens any more,
    // which gives a refused connection without relying on a fixed port.
    QString closedOrigin;
    {
        FakeBackend gone;
        closedOrigin = gone.origin();
    }
    BackendHttpClient nobodyHome({.baseUrl = closedOrigin});
    const BackendApiException refused = backendError(nobodyHome.get(QStringLiteral("/api/x"), false));
    EXPECT_EQ(refused.statusCode(), 0);
    EXPECT_EQ(refused.code(), QStringLiteral("NETWORK_ERROR"));
}

// The default limit is 20000 ms, and it is checked one millisecond before and exactly at the
// deadline, for the head and then for the body.
TEST_F(BackendHttpClientTest, TheTimeOutAppliesToTheHeadAndAgainToTheBody)
{
    HeldReply head = backend.holdNext("GET", "/api/slow");
    // The task runs as soon as it is created, so the request goes out before anything awaits it
    // and the test can move the clock in between.
    QCoro::Task<Json> call = client.get(QStringLiteral("/api/slow"), false);
    ASSERT_TRUE(head.waitForArrival());
    scheduler.advance(Milliseconds(19999));
    // The one timer left is the call's own, which shows that it has not given up at 19999 ms.
    EXPECT_EQ(scheduler.pendingTimers(), 1) << "still waiting for the head";
    scheduler.advance(Milliseconds(1));
    BackendApiException error = backendError(std::move(call));
    EXPECT_EQ(error.code(), QStringLiteral("NETWORK_TIMEOUT"));
    EXPECT_EQ(error.message(), QStringLiteral("Backend request timed out"));
    EXPECT_EQ(error.statusCode(), 0);

    HeldReply body = backend.holdNext("GET", "/api/slow");
    call = client.get(QStringLiteral("/api/slow"), false);
    ASSERT_TRUE(body.waitForArrival());
    // The head arrives 15000 ms after this point, so the body's deadline is 15000 + 20000 = 35000
    // ms. With a single limit for the whole call it would have been 20000.
    const Milliseconds start = scheduler.monotonicNow();
    scheduler.advance(Milliseconds(15000));
    body.releaseHead(FakeReply::json(200, R"({"late":true})"));
    // The head restarts the clock for the body.
    ASSERT_TRUE(pumpEventsUntil([&] { return scheduler.nextDue() == start + Milliseconds(35000); }, /*flushDeletes=*/false));
    // Takes the clock to 34999 ms after the start, one short of the deadline.
    scheduler.advance(Milliseconds(19999));
    EXPECT_EQ(scheduler.pendingTimers(), 1);
    scheduler.advance(Milliseconds(1));
    error = backendError(std::move(call));
    EXPECT_EQ(error.code(), QStringLiteral("NETWORK_TIMEOUT"));
}

// The limit must hold whether or not the length is announced, for error replies as well as
// successes, and for a body that never ends. One body of exactly the allowed size shows that the
// bound itself still passes.
TEST_F(BackendHttpClientTest, ABodyPastEightMebibytesIsCutOffWhileItIsRead)
{
    const qint64 bound = BackendHttpClient::kMaxResponseBytes;
    // The characters around the padding, {"pad":" and "}, are 8 + 2 = 10, so the whole object has
    // exactly `size` bytes.
    const auto objectOfSize = [](qint64 size) { return "{\"pad\":\"" + QByteArray(size - 10, 'x') + "\"}"; };
    // Frames the body as one HTTP chunk: its length in hex, the data, then the zero chunk that
    // ends the message. A body of 26 bytes is announced as 1a.
    const auto oneChunk = [](const QByteArray &body) {
        return QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    struct Case {
        const char *name;
        FakeReply reply;
        bool refused;
    };
    const Case cases[] = {
        {"one byte past, with its length announced", FakeReply::json(200, objectOfSize(bound + 1)), true},
        {"past, in chunks without a length",
         FakeReply::text(200, oneChunk(objectOfSize(bound + 1)), "application/json").withHeader("Transfer-Encoding", "chunked"),
         true},
        {"an error reply past", FakeReply::json(500, objectOfSize(bound + 1)), true},
        {"endless, in chunks", FakeReply(LoopbackReply::endlessChunked(200, "application/json")), true},
        {"exactly at the bound", FakeReply::json(200, objectOfSize(bound)), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", "/api/big", c.reply);
        // Launched instead of run to the end, so the test can poll for completion and tell a call
        // that ended by itself from one that needed the clock.
        auto call = launchOperation(client.get(QStringLiteral("/api/big"), false));
        const bool endedWhileRead = pumpEventsUntil([&] { return call.done(); }, /*flushDeletes=*/false);
        if (!endedWhileRead) {
            scheduler.advance(2 * client.timeout()); // only so that a client without the bound ends
            ASSERT_TRUE(pumpEventsUntil([&] { return call.done(); }, /*flushDeletes=*/false));
        }
        EXPECT_TRUE(endedWhileRead) << "the call waited for the whole body";
        if (!c.refused) {
            ASSERT_TRUE(call.succeeded());
            // The ten bytes of framing are taken off again. get_ref reads the stored string in
            // place instead of copying megabytes.
            EXPECT_EQ(call.value()["pad"].get_ref<const std::string &>().size(), std::size_t(bound - 10));
            continue;
        }
        ASSERT_TRUE(call.state->error);
        try {
            std::rethrow_exception(call.state->error);
        } catch (const BackendApiException &error) {
            // Status 0 holds for the 500 row as well: once the bound is passed, the server's own
            // status is no longer reported.
            EXPECT_EQ(error.statusCode(), 0);
            EXPECT_EQ(error.code(), QStringLiteral("RESPONSE_TOO_LARGE"));
            EXPECT_EQ(error.message(), QStringLiteral("Backend response exceeds 8 MiB"));
        }
        // Only the endless reply has a repeating piece; the others finish sending by themselves,
        // so an open connection would prove nothing there.
        if (c.reply.endlessPiece.size() > 0) {
            // The reply was let go at once: its connection is closed, nothing streams on.
            EXPECT_TRUE(pumpEventsUntil([&] { return backend.openConnections() == 0; }, /*flushDeletes=*/false));
        }
    }
}

// Three forms of request, each with the event loop busy and free, give six runs. Each has a new
// sender and client, so no connection or buffer carries over.
TEST_F(BackendHttpClientTest, AnEndlessBodyAtFullSpeedEndsAtTheCapWithNoMoreHeldThanTheCapAndOneRead)
{
    // Every form of request the client sends; one with an upload starts a turn later.
    using Call = std::function<QCoro::Task<Json>(BackendHttpClient &)>;
    const std::pair<const char *, Call> calls[] = {
        {"a GET", [](BackendHttpClient &c) { return c.get(QStringLiteral("/api/big"), false); }},
        {"a POST with a body",
         [](BackendHttpClient &c) {
             return c.post(QStringLiteral("/api/big"), {.authenticated = false, .body = Json::object()});
         }},
        {"a POST without one",
         [](BackendHttpClient &c) { return c.post(QStringLiteral("/api/big"), {.authenticated = false}); }},
    };
    for (const auto &[callName, send] : calls) {
        // With the event loop busy, everything the client takes off the connection
        // meanwhile waits for the loop at once.
        for (const bool loopBusy : {true, false}) {
            SCOPED_TRACE(std::string(callName) +
                         (loopBusy ? ", the event loop busy while the sender fills the connection"
                                   : ", the event loop free"));
            FullSpeedHttpSender sender;
            BackendHttpClient fast({.baseUrl = sender.origin()});
            // The high-water mark is process-wide; without the reset a run would be judged by what
            // an earlier one had held.
            ReplyBodyLimit::resetLargestHeldBytesForTests();
            auto call = launchOperation(send(fast));
            // The body starts once the call's request has gone out, its bound set.
            ASSERT_TRUE(pumpEventsUntil([&] { return sender.requestsHeld() == 1; }, /*flushDeletes=*/false));
            sender.answer();
            if (loopBusy) {
                // The loop is left alone between the answer and this wait, so the sender halts
                // when the connection takes no more. Reaching the sender's own stop instead would
                // mean that the client kept swallowing data.
                ASSERT_TRUE(sender.waitUntilStreamHalts());
                EXPECT_FALSE(sender.reachedStop()) << "the client took the whole stream";
            }
            expectEndedOverTheCap(call, fast);
            // The highest amount held may pass the cap by one read at most, so cutting the call
            // off late, after buffering a large batch, would fail here even if the error were
            // right.
            EXPECT_LE(ReplyBodyLimit::largestHeldBytesForTests(),
                      BackendHttpClient::kMaxResponseBytes + ReplyBodyLimit::kReadBytes);
        }
    }
}

// Over TLS, as the product's origin must be: one chunk whose declared size lies far
// past the cap, sent at full speed, ends the call at the cap, and the client stops
// taking the stream long before its end.
TEST_F(BackendHttpClientTest, OneChunkFarPastTheCapOverTlsEndsAtTheCap)
{
    const ThrowawayTlsIdentity identity = ThrowawayTlsIdentity::forLoopback();
    ASSERT_FALSE(identity.isNull());
    // A named object, so that it lasts for both rounds of the loop; a temporary would be gone
    // before the first handshake.
    const TrustedForThisProcess trusted(identity.certificate);
    for (const bool loopBusy : {true, false}) {
        SCOPED_TRACE(loopBusy ? "the event loop busy while the sender fills the connection" : "the event loop free");
        // With a single chunk of enormous declared size there is no chunk boundary at which to
        // stop, so the bound has to work in the middle of a chunk.
        FullSpeedHttpSender sender(FullSpeedHttpSender::kDefaultStopBytes, FullSpeedHttpSender::Framing::oneEndlessChunk,
                                   &identity);
        // Makes sure the test really runs over TLS and does not pass over a plain connection.
        ASSERT_TRUE(sender.origin().startsWith(QLatin1String("https://")));
        BackendHttpClient secure({.baseUrl = sender.origin()});
        auto call = launchOperation(secure.get(QStringLiteral("/api/big"), false));
        // The network layer hands the finished handshake to the event loop before
        // it sends the request: the loop turns until the request has gone out.
        ASSERT_TRUE(pumpEventsUntil([&] { return sender.requestsHeld() == 1; }, /*flushDeletes=*/false));
        sender.answer();
        if (loopBusy) {
            ASSERT_TRUE(sender.waitUntilStreamHalts());
            EXPECT_FALSE(sender.reachedStop()) << "the client took the whole stream";
        }
        expectEndedOverTheCap(call, secure);
        // A second connection would mean that the request had been sent again after the cut.
        EXPECT_EQ(sender.connectionsAccepted(), 1);
    }
}

TEST_F(BackendHttpClientTest, AGivenTimeOutReplacesTheDefault)
{
    // Designated initialisers must follow the order in which the fields are declared, so the
    // time-out stays before the base address.
    BackendHttpClient rates({.timeout = Milliseconds(8000), .baseUrl = backend.origin()});
    HeldReply held = backend.holdNext("GET", "/api/public/currency-rates");
    QCoro::Task<Json> call = rates.get(QStringLiteral("/api/public/currency-rates"), false);
    ASSERT_TRUE(held.waitForArrival());
    // 8000 ms is well below the default of 20000, so the call could not end here if the given
    // value were ignored.
    scheduler.advance(Milliseconds(8000));
    EXPECT_EQ(backendError(std::move(call)).code(), QStringLiteral("NETWORK_TIMEOUT"));
}

// ---- authentication and refresh ----

TEST_F(BackendHttpClientTest, WithoutAnAccessTokenNothingIsSentAndTheSessionIsInvalidated)
{
    // Nobody has signed in at this point. The generation is read first because the failed call is
    // expected to raise it by exactly one.
    const qint64 generation = AuthLocalSession::sessionGeneration();
    const BackendApiException error = backendError(client.get(QStringLiteral("/api/me")));
    EXPECT_EQ(error.statusCode(), 401);
    EXPECT_EQ(error.code(), QStringLiteral("AUTH_SESSION_REQUIRED"));
    EXPECT_EQ(error.message(), QStringLiteral("Backend access token is missing"));
    // The 401 is made by the client itself, so the server must not have seen a request.
    EXPECT_TRUE(backend.requests().isEmpty());
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1);
    EXPECT_EQ(deliveredInvalidations().size(), 1u);
}

// For a call made without the session, a 401 is an answer about that call, such as a wrong
// password, and says nothing about the stored tokens. So there is no refresh, the generation and
// token stay, and nobody is notified.
TEST_F(BackendHttpClientTest, AnUnauthenticatedCallKeepsItsOwn401)
{
    signIn();
    const qint64 generation = AuthLocalSession::sessionGeneration();
    backend.onJson("POST", "/api/auth/login", 401, R"({"code":"AUTH_INVALID_CREDENTIALS","message":"no"})");
    backend.onJson("GET", "/api/plain", 401, R"({})");

    EXPECT_EQ(backendError(client.post(QStringLiteral("/api/auth/login"), {.authenticated = false})).code(),
              QStringLiteral("AUTH_INVALID_CREDENTIALS"));
    const BackendApiException plain = backendError(client.get(QStringLiteral("/api/plain"), false));
    EXPECT_EQ(plain.code(), QStringLiteral("HTTP_401"));
    EXPECT_EQ(plain.statusCode(), 401);
    EXPECT_TRUE(backend.requestsTo("POST", "/api/auth/refresh").isEmpty());
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation);
    EXPECT_EQ(storedAccessToken(), QStringLiteral("A1"));
    EXPECT_TRUE(deliveredInvalidations().empty());
}

// Answers 401 to every token but the refreshed one.
FakeBackend::Handler acceptOnly(QByteArray token)
{
    // The token is captured by value because the handler is called long after this function has
    // returned. A request without a bearer header gets the 401 too.
    return [token](const FakeRequest &request) {
        if (request.header("Authorization") == "Bearer " + token) {
            return FakeReply::json(200, R"({"ok":true})");
        }
        return FakeReply::json(401, R"({"code":"UNAUTHORIZED"})");
    };
}

// The path is A1, 401, refresh with R1, then the same request with A2. The caller sees only the
// final success.
TEST_F(BackendHttpClientTest, A401RefreshesOnceAndRetriesWithTheSameIdempotencyKey)
{
    signIn();
    backend.onRequest("POST", "/api/orders", acceptOnly("A2"));
    // The spaces around A2 have to be trimmed: the handler above accepts the exact header "Bearer
    // A2" and would refuse the retry otherwise.
    backend.onJson("POST", "/api/auth/refresh", 200, R"({"accessToken":" A2 ","refreshToken":"R2"})");

    Json body = Json::object();
    body["plan"] = "family";
    EXPECT_EQ(runSync(client.post(QStringLiteral("/api/orders"), {.body = body}))["ok"], true);

    const QList<FakeRequest> orders = backend.requestsTo("POST", "/api/orders");
    ASSERT_EQ(orders.size(), 2);
    EXPECT_EQ(orders[0].header("Authorization"), "Bearer A1");
    EXPECT_EQ(orders[1].header("Authorization"), "Bearer A2");
    // With the same key the backend can recognise the retry as the same order and not as a second
    // one.
    EXPECT_EQ(orders[0].header("Idempotency-Key"), orders[1].header("Idempotency-Key"));
    EXPECT_EQ(orders[1].body, R"({"plan":"family"})");

    const QList<FakeRequest> refreshes = backend.requestsTo("POST", "/api/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1);
    EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"R1"})");
    EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
    EXPECT_EQ(refreshes[0].header("Accept"), "application/json");
    // The refresh carries its token in the body, so the refused bearer token and an idempotency
    // key stay out of it.
    EXPECT_FALSE(refreshes[0].hasHeader("Authorization"));
    EXPECT_FALSE(refreshes[0].hasHeader("Idempotency-Key"));

    EXPECT_EQ(storedAccessToken(), QStringLiteral("A2"));
    EXPECT_EQ(runSync(AuthLocalSession::getRefreshToken()), QStringLiteral("R2"));
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(deliveredInvalidations().empty());
}

TEST_F(BackendHttpClientTest, Concurrent401sOfOneGenerationShareOneRefresh)
{
    signIn();
    backend.onRequest("GET", "/api/a", acceptOnly("A2"));
    backend.onRequest("GET", "/api/b", acceptOnly("A2"));
    backend.onRequest("GET", "/api/c", acceptOnly("A2"));
    backend.onJson("POST", "/api/auth/refresh", 200, R"({"accessToken":"A2","refreshToken":"R2"})");
    // The reply registered above is held back until release(), which keeps the refresh open while
    // the other calls run into their 401s.
    HeldReply refresh = backend.holdNext("POST", "/api/auth/refresh");
    // A second client of the same origin shares the process-wide refresh table.
    BackendHttpClient other({.baseUrl = backend.origin()});

    // Each call starts when its task is created, so the three requests are out before any of them
    // is awaited. They all carry A1.
    std::vector<QCoro::Task<Json>> calls;
    calls.push_back(client.get(QStringLiteral("/api/a")));
    calls.push_back(client.get(QStringLiteral("/api/b")));
    calls.push_back(other.get(QStringLiteral("/api/c")));
    QCoro::Task<std::vector<Json>> together = all(std::move(calls));
    ASSERT_TRUE(refresh.waitForArrival());
    // Let the other 401s reach their clients while the refresh is held.
    ASSERT_TRUE(backend.waitForRequests(4));
    // Waiting for the requests covers the server's side only; this turn of the loop lets the
    // clients read the 401s and join the refresh that is still held.
    QCoreApplication::processEvents();
    refresh.release();

    const std::vector<Json> results = runSync(std::move(together));
    ASSERT_EQ(results.size(), 3u);
    for (const Json &result : results) {
        EXPECT_EQ(result["ok"], true);
    }
    EXPECT_EQ(backend.requestsTo("POST", "/api/auth/refresh").size(), 1);
    for (const char *path : {"/api/a", "/api/b", "/api/c"}) {
        const QList<FakeRequest> requests = backend.requestsTo("GET", QString::fromLatin1(path));
        // One attempt with the old token and one with the new, so no call was repeated more than
        // needed.
        ASSERT_EQ(requests.size(), 2) << path;
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer A2") << path;
    }
}

TEST_F(BackendHttpClientTest, ATokenStoredMeanwhileIsUsedWithoutARefresh)
{
    signIn();
    backend.onRequest("GET", "/api/a", acceptOnly("A9"));
    HeldReply first = backend.holdNext("GET", "/api/a");
    QCoro::Task<Json> call = client.get(QStringLiteral("/api/a"));
    ASSERT_TRUE(first.waitForArrival());
    // Another call refreshed the pair while this one was out.
    runSync(AuthLocalSession::updateFromBackendAuthResponse(Json::parse(R"({"accessToken":"A9","refreshToken":"R9"})")));
    // The request went out with A1, so the handler answers 401 although A9 is stored by now. The
    // client has to notice that the stored token differs from the one it sent, and retry with it.
    first.release();

    EXPECT_EQ(runSync(std::move(call))["ok"], true);
    EXPECT_TRUE(backend.requestsTo("POST", "/api/auth/refresh").isEmpty());
    EXPECT_EQ(backend.requestsTo("GET", "/api/a").last().header("Authorization"), "Bearer A9");
}

// A null message means that its wording is not checked; sessionEnds tells whether the user must be
// signed out afterwards.
struct RefreshFailure {
    const char *name;
    FakeReply refreshReply;
    int status;
    const char *code;
    const char *message;
    bool sessionEnds;
};

// The session ends when the refresh is refused with a 401, or when the new token is refused as
// well. An outage, a malformed reply or a cut connection leaves the user signed in, so a later
// call can try again.
TEST_F(BackendHttpClientTest, RefreshFailuresEndTheSessionOnlyWhenTheBackendRefusedIt)
{
    const std::vector<RefreshFailure> cases{
        {"refresh refused", FakeReply::json(401, R"({"code":"REFRESH_INVALID"})"), 401, "AUTH_SESSION_EXPIRED",
         "Backend session has expired", true},
        {"retry refused again", FakeReply::json(200, R"({"accessToken":"A2","refreshToken":"R2"})"), 401,
         "AUTH_SESSION_EXPIRED", "Backend session has expired", true},
        {"backend unavailable", FakeReply::json(503, R"({"code":"MAINTENANCE","message":"later"})"), 503,
         "MAINTENANCE", "later", false},
        {"reply without refresh token", FakeReply::json(200, R"({"accessToken":"A2","refreshToken":""})"), 0,
         "INVALID_AUTH_RESPONSE", "Missing string field: refreshToken", false},
        {"reply without access token", FakeReply::json(200, R"({"refreshToken":"R2"})"), 0, "INVALID_AUTH_RESPONSE",
         "Missing string field: accessToken", false},
        {"connection cut", FakeReply::connectionReset(), 0, "NETWORK_ERROR", nullptr, false},
    };
    // No token used here is "never", so the request fails before and after a refresh, which is
    // what the "retry refused again" row needs.
    backend.onRequest("GET", "/api/me", acceptOnly("never"));
    for (const RefreshFailure &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sign-in for each row, since the row before may have ended the session. The
        // recorded invalidations and requests are cleared as well, so the counts below belong to
        // one row.
        signIn();
        invalidations.clear();
        backend.clearRequests();
        backend.on("POST", "/api/auth/refresh", c.refreshReply);
        // Read after the sign-in, so that only a change made by the call itself is measured.
        const qint64 generation = AuthLocalSession::sessionGeneration();
        const qint64 epoch = AuthLocalSession::loginEpoch();

        const BackendApiException error = backendError(client.get(QStringLiteral("/api/me")));
        EXPECT_EQ(error.statusCode(), c.status);
        EXPECT_EQ(error.code(), QString::fromLatin1(c.code));
        if (c.message) {
            EXPECT_EQ(error.message(), QString::fromLatin1(c.message));
        }
        // The platform client itself re-sends once on a connection cut before any reply.
        EXPECT_GE(backend.requestsTo("POST", "/api/auth/refresh").size(), 1);
        // The second request appears only when the refresh succeeded and gave a token to retry
        // with.
        EXPECT_EQ(backend.requestsTo("GET", "/api/me").size(), QString::fromLatin1(c.name) == "retry refused again" ? 2 : 1);
        EXPECT_EQ(signedIn(), !c.sessionEnds);
        EXPECT_EQ(AuthLocalSession::sessionGeneration(), c.sessionEnds ? generation + 1 : generation);
        // When the session ends there is exactly one notification, and it carries the login epoch
        // of the session that ended. Otherwise there is none.
        EXPECT_EQ(deliveredInvalidations(), c.sessionEnds ? std::vector<qint64>{epoch} : std::vector<qint64>{});
    }
}

TEST_F(BackendHttpClientTest, AMissingRefreshTokenEndsTheSession)
{
    signIn();
    // Removed directly from storage, behind the session's back: the access token is still there,
    // so the request is sent and the gap shows only after the 401.
    platform.protectedStorage.entries.remove(QString::fromLatin1(AuthLocalSession::kRefreshTokenKey));
    backend.onJson("GET", "/api/me", 401, R"({})");

    const BackendApiException error = backendError(client.get(QStringLiteral("/api/me")));
    EXPECT_EQ(error.statusCode(), 401);
    EXPECT_EQ(error.code(), QStringLiteral("AUTH_SESSION_EXPIRED"));
    EXPECT_EQ(error.message(), QStringLiteral("Backend refresh token is missing"));
    EXPECT_TRUE(backend.requestsTo("POST", "/api/auth/refresh").isEmpty());
    // The remaining half of the pair must go too, so that no later call uses the access token
    // alone.
    EXPECT_FALSE(platform.protectedStorage.entries.contains(QString::fromLatin1(AuthLocalSession::kAccessTokenKey)));
    EXPECT_EQ(deliveredInvalidations().size(), 1u);
}

// The refresh token, the clearing and the notice are passed in as functions, while the access
// token still comes from the stored session. A 401 then reaches these functions and not the shared
// session.
TEST_F(BackendHttpClientTest, AClientWithoutRefreshLeavesTheSessionAlone)
{
    signIn();
    int cleared = 0;
    int notified = 0;
    auto noRefreshToken = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    // The captures of a coroutine lambda live in the closure and not in the coroutine's frame. The
    // closure and the counter therefore have to outlive the call, which they do as locals of the
    // test.
    auto countClears = [&cleared]() -> QCoro::Task<void> {
        ++cleared;
        co_return;
    };
    BackendHttpClient inbox({.refreshTokenProvider = noRefreshToken,
                             .sessionClearer = countClears,
                             .sessionInvalidationNotifier = [&notified] { ++notified; },
                             .baseUrl = backend.origin()});
    backend.onJson("GET", "/api/notifications", 401, R"({})");
    const qint64 generation = AuthLocalSession::sessionGeneration();

    const BackendApiException error = backendError(inbox.get(QStringLiteral("/api/notifications")));
    EXPECT_EQ(error.code(), QStringLiteral("AUTH_SESSION_EXPIRED"));
    EXPECT_EQ(error.message(), QStringLiteral("Backend refresh token is missing"));
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(notified, 1);
    // The unchanged generation, the signed-in state and the empty list show that the error, though
    // named AUTH_SESSION_EXPIRED, stayed a matter of this client alone.
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation);
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(deliveredInvalidations().empty());
}

// A reply that arrives after a sign-out belongs to a user who is gone, so even a 200 must not
// reach the caller as data.
TEST_F(BackendHttpClientTest, AReplyToAReplacedSessionIsDropped)
{
    signIn();
    backend.onJson("GET", "/api/me", 200, R"({"user":{}})");
    HeldReply held = backend.holdNext("GET", "/api/me");
    QCoro::Task<Json> call = client.get(QStringLiteral("/api/me"));
    ASSERT_TRUE(held.waitForArrival());
    runSync(AuthLocalSession::clear()); // signed out meanwhile
    held.release();

    const BackendApiException error = backendError(std::move(call));
    EXPECT_EQ(error.code(), QStringLiteral("AUTH_SESSION_CHANGED"));
    // The error describes the client's decision and not the server's answer, hence status 0 and
    // neither a request id nor a timestamp.
    EXPECT_EQ(error.statusCode(), 0);
    EXPECT_EQ(error.message(), QStringLiteral("The request belongs to a replaced session"));
    EXPECT_TRUE(error.requestId().isEmpty());
    EXPECT_TRUE(error.timestamp().isEmpty());
}

TEST_F(BackendHttpClientTest, ARefreshOfAReplacedSessionNeverStoresItsTokens)
{
    signIn();
    backend.onRequest("GET", "/api/me", acceptOnly("A2"));
    backend.onJson("POST", "/api/auth/refresh", 200, R"({"accessToken":"A2","refreshToken":"R2"})");
    // Holding the refresh opens the gap in which a different session takes over before the new
    // tokens arrive.
    HeldReply refresh = backend.holdNext("POST", "/api/auth/refresh");
    QCoro::Task<Json> call = client.get(QStringLiteral("/api/me"));
    ASSERT_TRUE(refresh.waitForArrival());
    signIn(QStringLiteral("NEW-A"), QStringLiteral("NEW-R")); // another sign-in meanwhile
    refresh.release();

    EXPECT_EQ(backendError(std::move(call)).code(), QStringLiteral("AUTH_SESSION_CHANGED"));
    // Storing the late A2 and R2 would put the old session's tokens in place of the new sign-in's.
    EXPECT_EQ(storedAccessToken(), QStringLiteral("NEW-A"));
    EXPECT_EQ(runSync(AuthLocalSession::getRefreshToken()), QStringLiteral("NEW-R"));
    // The old call fails quietly: an invalidation here would sign out the session that has just
    // begun.
    EXPECT_TRUE(deliveredInvalidations().empty());
}

TEST(BackendApiExceptionTest, TheTextFormNamesStatusCodeAndMessage)
{
    // The percent sign in the message has to come out unchanged, which would go wrong if the
    // message were used as a format.
    const BackendApiException error(503, QStringLiteral("HTTP_503"), QStringLiteral("100% down"));
    EXPECT_EQ(error.toString(), QStringLiteral("BackendApiException(503, HTTP_503, 100% down)"));
    EXPECT_STREQ(error.what(), "BackendApiException(503, HTTP_503, 100% down)");
}

// A call its caller offers again: the same request after an answer that may be lost
// goes with the first attempt's key; after an answer that came for sure, or with
// other content or in another session, it is a new call with a new key.
TEST_F(BackendHttpClientTest, ARepeatableCallKeepsItsKeyOnlyWhileItsAnswerMayBeLost)
{
    signIn();
    // sameKey tells whether the second call must repeat the first one's key, which is when the
    // client cannot know whether the backend acted on the request.
    struct RepeatCase {
        const char *name;
        FakeReply first;
        bool sameKey;
        int times = 1; // a cut request is sent again once by the network layer itself
    };
    // What matters is whether the reply surely came from the backend. A 503 with a code did, so
    // the next call gets a new key; a 504 whose JSON has no code may come from a gateway, so the
    // key is kept. A success that is no object also leaves the outcome open.
    const RepeatCase cases[] = {
        {"connection cut", FakeReply::connectionReset(), true, 2},
        {"a gateway's page", FakeReply::text(502, "<html>Bad Gateway</html>", "text/html"), true},
        {"a 500 without a body", FakeReply::empty(500), true},
        {"a 504 with a JSON body of no code", FakeReply::json(504, R"({"message":"upstream"})"), true},
        {"a 503 with the backend's code", FakeReply::json(503, R"({"code":"MAINTENANCE"})"), false},
        {"the backend's refusal", FakeReply::json(409, R"({"code":"TRIAL_ALREADY_USED"})"), false},
        {"a rate limit", FakeReply::json(429, R"({"code":"RATE_LIMITED"})"), false},
        {"an answer", FakeReply::json(201, R"({"id":"t1"})"), false},
        {"an answer that is no object", FakeReply::json(200, "[1]"), true},
    };
    Json body = Json::object();
    body["subject"] = "Slow";
    for (const RepeatCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The first outcome is repeated `times` times and a success follows. For the cut
        // connection that makes two cuts and one answer, three requests in all.
        QList<FakeReply> replies(c.times, c.first);
        replies.append(FakeReply::json(201, R"({"id":"t1"})"));
        backend.onSequence("POST", "/api/tickets", replies);
        // The server's record grows over the rows, so the requests of this row are those after
        // this count.
        const qsizetype before = backend.requestsTo("POST", "/api/tickets").size();
        // A client of its own: a cut on a connection used before would be sent again by the network layer.
        BackendHttpClient fresh{{.baseUrl = backend.origin()}};
        const BackendPostOptions options{.body = body, .repeat = BackendRepeat::sameRequestSameKey};
        // Some rows succeed and some throw. The outcome itself is not the point here, only what it
        // does to the key.
        try {
            runSync(fresh.post(QStringLiteral("/api/tickets"), options));
        } catch (const BackendApiException &) {
        }
        // A kept key shows as one pending call; the answered second call must release it again.
        EXPECT_EQ(fresh.repeatableCallsPending(), c.sameKey ? 1 : 0);
        EXPECT_EQ(runSync(fresh.post(QStringLiteral("/api/tickets"), options))["id"], "t1");
        EXPECT_EQ(fresh.repeatableCallsPending(), 0) << "answered: the next call is a new one";

        const QList<FakeRequest> sent = backend.requestsTo("POST", "/api/tickets").mid(before);
        ASSERT_EQ(sent.size(), c.times + 1);
        // The first and last requests belong to the two separate calls, so comparing them tells
        // whether the key was carried over.
        EXPECT_EQ(sent.first().header("Idempotency-Key") == sent.last().header("Idempotency-Key"), c.sameKey);
        EXPECT_EQ(sent.first().body, sent.last().body);
    }

    // After a lost answer: the same request in another session, other content, a call
    // of another route, or one made as a new operation each get a key of their own;
    // the same request again still gets the first attempt's.
    BackendHttpClient fresh{{.baseUrl = backend.origin()}};
    for (const char *path : {"/api/tickets", "/api/other"}) {
        backend.on("POST", QString::fromLatin1(path), FakeReply::connectionReset());
    }
    // The network layer sends a cut request again once: both attempts are the call's.
    const BackendPostOptions repeatable{.body = body, .repeat = BackendRepeat::sameRequestSameKey};
    Json otherBody = body;
    otherBody["subject"] = "Slow again";
    const BackendPostOptions changed{.body = otherBody, .repeat = BackendRepeat::sameRequestSameKey};
    const BackendPostOptions newOperation{.body = body};
    // Makes one call that is bound to be cut and returns its key. The lambda returns a value, so
    // GoogleTest's fatal assertions cannot be used in it; the empty case is handled by hand
    // instead.
    const auto attempt = [&](const char *path, const BackendPostOptions &options) {
        const qsizetype before = backend.requests().size();
        EXPECT_EQ(backendError(fresh.post(QString::fromLatin1(path), options)).code(), QStringLiteral("NETWORK_ERROR"));
        const QList<FakeRequest> sent = backend.requests().mid(before);
        EXPECT_FALSE(sent.isEmpty());
        for (const FakeRequest &request : sent) {
            EXPECT_EQ(request.header("Idempotency-Key"), sent.first().header("Idempotency-Key"));
        }
        return sent.isEmpty() ? QByteArray() : sent.first().header("Idempotency-Key");
    };
    const QByteArray first = attempt("/api/tickets", repeatable);
    EXPECT_NE(attempt("/api/tickets", changed), first);
    EXPECT_NE(attempt("/api/other", repeatable), first);
    EXPECT_NE(attempt("/api/tickets", newOperation), first);
    // Asked again after the three other calls, which shows that they neither replaced nor released
    // the key kept for the first request.
    EXPECT_EQ(attempt("/api/tickets", repeatable), first);
    // The request is the same as before, but a new sign-in has taken place, and a key must not
    // pass from one session to another.
    signIn(QStringLiteral("A9"), QStringLiteral("R9"));
    EXPECT_NE(attempt("/api/tickets", repeatable), first) << "another session";
}

} // namespace
} // namespace tovra
