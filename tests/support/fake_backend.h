#pragma once

// The account backend for tests: a real HTTP server on 127.0.0.1 (port 0) whose
// routes the test scripts and whose requests the test reads back.
//
//   FakeBackend backend;
//   backend.onJson("POST", "/api/auth/login", 200, R"({"accessToken":"a","refreshToken":"r"})");
//   backend.onSequence("GET", "/api/vpn/status", {FakeReply::json(401, "{}"), FakeReply::json(200, "{}")});
//   auto held = backend.holdNext("POST", "/api/vpn/connect");
//   ... start the call ...; held.waitForArrival(); held.release(FakeReply::json(200, "{}"));
//   EXPECT_EQ(backend.requestsTo("GET", "/api/vpn/status").size(), 2);
//
// A route's path is matched exactly; a route path with "?" matches the path and the
// query exactly, one without matches any query. Requests that match no route get 404
// with a JSON body, and are recorded like every other request.

#include "engine/async/manual_scheduler.h"
#include "tests/support/loopback_http_server.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace tovra {

using FakeHeaders = HttpHeaders;

// A recorded request.
struct FakeRequest : LoopbackRequest {
    bool matched = false; // a route, a hold or a handler answered it (not the 404 fallback)

    QByteArray header(const QByteArray &name) const { return headers.value(name); }
    bool hasHeader(const QByteArray &name) const { return headers.contains(name); }
    // The body as JSON; throws nlohmann::json::parse_error when it is not JSON.
    nlohmann::ordered_json json() const;
};

struct FakeReply : LoopbackReply {
    FakeReply() = default;
    FakeReply(const LoopbackReply &reply) : LoopbackReply(reply) {}

    // "Content-Type: application/json" (no charset) and the text as body.
    static FakeReply json(int status, const QByteArray &jsonText);
    static FakeReply json(int status, const char *jsonText) { return json(status, QByteArray(jsonText)); }
    static FakeReply json(int status, const nlohmann::ordered_json &value);
    // Any body with the given Content-Type (for example "application/json; charset=iso-8859-1").
    static FakeReply text(int status, const QByteArray &body, const QByteArray &contentType);
    static FakeReply empty(int status);
    // A redirect with a Location header and no body.
    static FakeReply redirect(int status, const QByteArray &location);
    // No reply at all: the connection is cut (a network failure on the client side).
    // QNetworkAccessManager sends the request once more before it gives up, so
    // such a route usually sees two requests.
    static FakeReply connectionReset();

    FakeReply &withHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.add(name, value);
        return *this;
    }
    FakeReply &withDelay(int ms)
    {
        delayMs = ms;
        return *this;
    }
    FakeReply &withBodyDelay(int ms)
    {
        bodyDelayMs = ms;
        return *this;
    }
};

namespace detail {
struct HeldReplyState;
}

// A reply the test sends when it decides to. Copies share the same hold.
class HeldReply {
public:
    HeldReply() = default;
    explicit HeldReply(std::shared_ptr<detail::HeldReplyState> state) : _state(std::move(state)) {}

    // The request has reached the backend and waits for its reply.
    bool hasArrived() const;
    // Runs the event loop until the request has arrived. `safetyCapMs` only keeps a
    // broken test from hanging; it is not a timing check. False when it never came.
    bool waitForArrival(int safetyCapMs = 10000) const;
    // The held request (valid once it has arrived).
    FakeRequest request() const;

    // Sends `reply` now, or as soon as the request arrives.
    void release(const FakeReply &reply) const;
    // Sends what the routes would answer for this request.
    void release() const;
    // Sends status and headers now and keeps the body until release() or finishBody().
    void releaseHead(const FakeReply &reply) const;
    void finishBody() const;
    // Cuts the connection instead of replying.
    void resetConnection() const;
    bool isReleased() const;

private:
    std::shared_ptr<detail::HeldReplyState> _state;
};

class FakeBackend {
public:
    using Handler = std::function<FakeReply(const FakeRequest &)>;

    // Starts listening at once; throws std::runtime_error when it cannot.
    FakeBackend();
    ~FakeBackend();
    FakeBackend(const FakeBackend &) = delete;
    FakeBackend &operator=(const FakeBackend &) = delete;

    // "http://127.0.0.1:<port>"
    QString origin() const;
    quint16 port() const;

    // Every call answers `reply`. A new route for the same method and path replaces the old one.
    void on(const QByteArray &method, const QString &path, const FakeReply &reply);
    void onJson(const QByteArray &method, const QString &path, int status, const QByteArray &jsonText);
    void onJson(const QByteArray &method, const QString &path, int status, const char *jsonText)
    {
        onJson(method, path, status, QByteArray(jsonText));
    }
    void onJson(const QByteArray &method, const QString &path, int status, const nlohmann::ordered_json &value);
    // Successive calls get successive replies; the last one answers every later call.
    void onSequence(const QByteArray &method, const QString &path, QList<FakeReply> replies);
    // The handler computes each reply from the request.
    void onRequest(const QByteArray &method, const QString &path, Handler handler);
    void removeRoute(const QByteArray &method, const QString &path);
    // How many times the route answered.
    int callCount(const QByteArray &method, const QString &path) const;

    // The next request to this method and path waits for the test (holds queue in order).
    HeldReply holdNext(const QByteArray &method, const QString &path);

    // Recorded requests, in arrival order.
    const QList<FakeRequest> &requests() const { return _requests; }
    // The requests with this method whose path (and query, when `path` has one) match.
    QList<FakeRequest> requestsTo(const QByteArray &method, const QString &path) const;
    // Requests no route answered.
    QList<FakeRequest> unmatchedRequests() const;
    FakeRequest lastRequest() const;
    void clearRequests() { _requests.clear(); }
    // Runs the event loop until `count` requests were recorded (see waitForArrival).
    bool waitForRequests(int count, int safetyCapMs = 10000) const;

    // Requests this backend keeps unanswered on purpose (held, or a reply's delay
    // running): a client waits for them as long as the test says, for any other
    // only as long as the exchange takes.
    int holding() const;
    // Runs the event loop (and what falls due on `scheduler`) until every client's
    // request has ended but those this backend holds: a test's virtual clock moves on
    // only then, so that a client's time-out on it never overtakes a reply on its way
    // on a busy machine.
    void letExchangesEnd(ManualScheduler &scheduler) const;

    // Cuts every open connection.
    void closeAllConnections();
    int openConnections() const;

    // The reply the routes give for `request`, counting the call (404 when none matches).
    FakeReply routeReply(FakeRequest &request);

private:
    struct Route {
        QByteArray method;
        QString path;
        QList<FakeReply> replies; // sequence; the last repeats
        Handler handler;
        int calls = 0;
    };
    static bool matches(const QByteArray &method, const QString &routePath, const LoopbackRequest &request);
    Route *findRoute(const LoopbackRequest &request);
    const Route *findExact(const QByteArray &method, const QString &path) const;
    void setRoute(Route route);
    void handle(const LoopbackRequest &request, std::shared_ptr<LoopbackResponder> responder);

    LoopbackHttpServer _server;
    QList<Route> _routes;
    QList<std::shared_ptr<detail::HeldReplyState>> _holds;
    QList<std::shared_ptr<detail::HeldReplyState>> _arrivedHolds;
    std::vector<std::weak_ptr<LoopbackResponder>> _responders;
    QList<FakeRequest> _requests;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tovra
