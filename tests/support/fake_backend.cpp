/*
 * Scripts the HTTP side of a backend for tests over a loopback server. Each incoming request is
 * first offered to the pending holds and otherwise answered from the route table, and is recorded
 * in both cases. A hold shares one state object between the backend and the test's handle, so the
 * test may choose the reply before or after the request arrives; whichever comes second sends it.
 * Waiting helpers turn the event loop until the recorded requests, or the count of exchanges still
 * open, reach the wanted state, so a test can move its virtual clock between replies.
 */
#include "tests/support/fake_backend.h"

#include "core/api/backend_http_client.h"
#include "tests/support/event_pump.h"

#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>

namespace tovra {

namespace {
// Runs the event loop until `done` holds, waking on every request the server records.
bool spinUntil(LoopbackHttpServer *server, const std::function<bool()> &done, int safetyCapMs)
{
    if (done()) {
        return true;
    }
    // The condition is checked again only when a request comes in or the cap fires, so it must be
    // one that an arriving request can make true.
    QEventLoop loop;
    // With the loop as the context object, the connection ends when this function returns, and the
    // captured references cannot be used after that.
    QObject::connect(server, &LoopbackHttpServer::requestReceived, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QTimer cap;
    cap.setSingleShot(true);
    QObject::connect(&cap, &QTimer::timeout, &loop, &QEventLoop::quit);
    cap.start(safetyCapMs);
    loop.exec();
    // Asked once more instead of reporting why the loop ended, so a condition that came true just
    // as the cap fired still counts as success.
    return done();
}
} // namespace

// Parsing throws on an empty or malformed body. Inside a route handler that exception becomes the
// 500 reply built in routeReply().
nlohmann::ordered_json FakeRequest::json() const
{
    return nlohmann::ordered_json::parse(body.constData(), body.constData() + body.size());
}

FakeReply FakeReply::json(int status, const QByteArray &jsonText)
{
    return LoopbackReply::json(status, jsonText);
}

FakeReply FakeReply::json(int status, const nlohmann::ordered_json &value)
{
    return LoopbackReply::json(status, QByteArray::fromStdString(value.dump()));
}

FakeReply FakeReply::text(int status, const QByteArray &body, const QByteArray &contentType)
{
    return LoopbackReply::text(status, body, contentType);
}

FakeReply FakeReply::empty(int status)
{
    return LoopbackReply::empty(status);
}

FakeReply FakeReply::redirect(int status, const QByteArray &location)
{
    return LoopbackReply::redirect(status, location);
}

FakeReply FakeReply::connectionReset()
{
    return LoopbackReply::connectionReset();
}

// ---------------------------------------------------------------------------

namespace detail {
// Shared by the backend's lists and every copy of the HeldReply, so it outlives whichever side
// lets go first. Either the request arrives first and a release acts on the responder at once, or
// the release comes first and is stored in `pending` for arrive() to carry out.
struct HeldReplyState {
    enum class Pending { None, Reply, RouteReply, Head, Reset };

    QByteArray method;
    QString path;
    FakeBackend *backend = nullptr;
    LoopbackHttpServer *server = nullptr;
    // Expires when the backend is destroyed; `backend` and `server` are plain pointers and may be
    // followed only while this is alive.
    std::weak_ptr<bool> backendAlive;

    bool arrived = false;
    FakeRequest request;
    std::shared_ptr<LoopbackResponder> responder;

    Pending pending = Pending::None;
    // Set for Reply and Head only; arrive() reads it in just those two cases.
    std::optional<FakeReply> pendingReply;
    bool finishBodyPending = false;
    // Set as soon as a release is chosen, even if the request has not arrived and nothing has been
    // sent yet.
    bool released = false;

    void sendRouteReply()
    {
        if (backendAlive.expired()) {
            return;
        }
        // routeReply() writes `matched` into the request it is given. Working on a copy leaves the
        // held request as it was recorded, which is matched even when no route exists for it.
        FakeRequest copy = request;
        responder->send(backend->routeReply(copy));
    }

    void arrive(const FakeRequest &arrivedRequest, std::shared_ptr<LoopbackResponder> arrivedResponder)
    {
        arrived = true;
        request = arrivedRequest;
        responder = std::move(arrivedResponder);
        switch (pending) {
        case Pending::None:
            return;
        case Pending::Reply:
            responder->send(*pendingReply);
            break;
        case Pending::RouteReply:
            sendRouteReply();
            break;
        case Pending::Head:
            responder->sendHead(*pendingReply);
            // Covers releaseHead() and finishBody() both called before the request came: head and
            // body then go out together on arrival.
            if (finishBodyPending) {
                responder->finishBody();
            }
            break;
        case Pending::Reset:
            responder->resetConnection();
            break;
        }
    }
};
} // namespace detail

bool HeldReply::hasArrived() const
{
    return _state && _state->arrived;
}

bool HeldReply::waitForArrival(int safetyCapMs) const
{
    if (!_state || _state->backendAlive.expired()) {
        return hasArrived();
    }
    // The lambda keeps its own reference, so the state stays valid while the event loop runs, even
    // if the test's handle goes away.
    auto state = _state;
    return spinUntil(_state->server, [state] { return state->arrived; }, safetyCapMs);
}

FakeRequest HeldReply::request() const
{
    return _state ? _state->request : FakeRequest();
}

void HeldReply::release(const FakeReply &reply) const
{
    // The first release wins and a later reply is dropped. After releaseHead(), though, a second
    // call completes the body that was already begun, and the reply passed to it is ignored.
    if (!_state || _state->released) {
        if (_state && _state->arrived && _state->responder->headSent()) {
            _state->responder->finishBody();
        }
        return;
    }
    _state->released = true;
    if (_state->arrived) {
        _state->responder->send(reply);
    } else {
        _state->pending = detail::HeldReplyState::Pending::Reply;
        _state->pendingReply = reply;
    }
}

// Answers from the route table as it stands when the reply is sent, not when the hold was made, so
// the route can be set or changed in between. This also advances that route's call count, which a
// release with an explicit reply does not.
void HeldReply::release() const
{
    if (!_state) {
        return;
    }
    if (_state->released) {
        finishBody();
        return;
    }
    _state->released = true;
    if (_state->arrived) {
        _state->sendRouteReply();
    } else {
        _state->pending = detail::HeldReplyState::Pending::RouteReply;
    }
}

void HeldReply::releaseHead(const FakeReply &reply) const
{
    if (!_state || _state->released) {
        return;
    }
    _state->released = true;
    if (_state->arrived) {
        _state->responder->sendHead(reply);
    } else {
        _state->pending = detail::HeldReplyState::Pending::Head;
        _state->pendingReply = reply;
    }
}

void HeldReply::finishBody() const
{
    if (!_state) {
        return;
    }
    if (_state->arrived) {
        _state->responder->finishBody();
    } else {
        _state->finishBodyPending = true;
    }
}

void HeldReply::resetConnection() const
{
    if (!_state) {
        return;
    }
    // Unlike the other releases, this does not look at `released` first: before arrival it
    // replaces a reply already chosen, and after a sent head it can cut the exchange off midway.
    _state->released = true;
    if (_state->arrived) {
        _state->responder->resetConnection();
    } else {
        _state->pending = detail::HeldReplyState::Pending::Reset;
    }
}

bool HeldReply::isReleased() const
{
    return _state && _state->released;
}

// ---------------------------------------------------------------------------

FakeBackend::FakeBackend()
{
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // origin() and port() tell which one it was.
    if (!_server.listen(0)) {
        throw std::runtime_error("FakeBackend cannot listen on 127.0.0.1: " + _server.errorString().toStdString());
    }
    _server.setHandler([this](const LoopbackRequest &request, std::shared_ptr<LoopbackResponder> responder) {
        handle(request, std::move(responder));
    });
}

FakeBackend::~FakeBackend()
{
    // Expires first, so that handles which outlive the backend stop following its pointers. The
    // handler, which captures `this`, is removed before the connections are closed.
    _alive.reset();
    _server.setHandler({});
    _server.closeAllConnections();
}

QString FakeBackend::origin() const
{
    return _server.origin();
}

quint16 FakeBackend::port() const
{
    return _server.port();
}

// The method "*" stands for any method. A path containing '?' must equal the whole path with its
// query, while a bare path ignores the query: "/items" accepts "/items?page=2", but
// "/items?page=1" does not.
bool FakeBackend::matches(const QByteArray &method, const QString &routePath, const LoopbackRequest &request)
{
    if (method != "*" && method != request.method) {
        return false;
    }
    if (routePath.contains(QLatin1Char('?'))) {
        return request.pathWithQuery() == routePath;
    }
    return request.path == routePath;
}

FakeBackend::Route *FakeBackend::findRoute(const LoopbackRequest &request)
{
    // A route naming the query is more specific than one for the bare path.
    for (bool withQuery : {true, false}) {
        // Within a pass the earliest entry wins, so a "*" route set before a "GET" route for the
        // same path hides it.
        for (Route &route : _routes) {
            if (route.path.contains(QLatin1Char('?')) == withQuery && matches(route.method, route.path, request)) {
                return &route;
            }
        }
    }
    return nullptr;
}

// Compares the registered text literally, without the "*" and query rules of matches(). A route
// set for "*" is found here only by asking for "*".
const FakeBackend::Route *FakeBackend::findExact(const QByteArray &method, const QString &path) const
{
    for (const Route &route : _routes) {
        if (route.method == method && route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

void FakeBackend::setRoute(Route route)
{
    // Replacing a route starts its call count and reply sequence over and moves it to the end of
    // the search order.
    removeRoute(route.method, route.path);
    _routes.append(std::move(route));
}

void FakeBackend::on(const QByteArray &method, const QString &path, const FakeReply &reply)
{
    setRoute(Route{method, path, {reply}, {}, 0});
}

void FakeBackend::onJson(const QByteArray &method, const QString &path, int status, const QByteArray &jsonText)
{
    on(method, path, FakeReply::json(status, jsonText));
}

void FakeBackend::onJson(const QByteArray &method, const QString &path, int status, const nlohmann::ordered_json &value)
{
    on(method, path, FakeReply::json(status, value));
}

void FakeBackend::onSequence(const QByteArray &method, const QString &path, QList<FakeReply> replies)
{
    // routeReply() repeats the last entry by indexing size - 1, so an empty list would leave it
    // nothing to send.
    if (replies.isEmpty()) {
        throw std::invalid_argument("FakeBackend::onSequence needs at least one reply");
    }
    setRoute(Route{method, path, std::move(replies), {}, 0});
}

void FakeBackend::onRequest(const QByteArray &method, const QString &path, Handler handler)
{
    setRoute(Route{method, path, {}, std::move(handler), 0});
}

void FakeBackend::removeRoute(const QByteArray &method, const QString &path)
{
    _routes.removeIf([&](const Route &route) { return route.method == method && route.path == path; });
}

int FakeBackend::callCount(const QByteArray &method, const QString &path) const
{
    const Route *route = findExact(method, path);
    return route ? route->calls : 0;
}

HeldReply FakeBackend::holdNext(const QByteArray &method, const QString &path)
{
    auto state = std::make_shared<detail::HeldReplyState>();
    state->method = method;
    state->path = path;
    state->backend = this;
    state->server = &_server;
    state->backendAlive = _alive;
    // Holds wait in the order they were made, and each takes one request: two holds on one path
    // catch the first and the second request to it.
    _holds.append(state);
    return HeldReply(state);
}

QList<FakeRequest> FakeBackend::requestsTo(const QByteArray &method, const QString &path) const
{
    QList<FakeRequest> out;
    for (const FakeRequest &request : _requests) {
        if (matches(method, path, request)) {
            out.append(request);
        }
    }
    return out;
}

QList<FakeRequest> FakeBackend::unmatchedRequests() const
{
    QList<FakeRequest> out;
    for (const FakeRequest &request : _requests) {
        if (!request.matched) {
            out.append(request);
        }
    }
    return out;
}

FakeRequest FakeBackend::lastRequest() const
{
    return _requests.isEmpty() ? FakeRequest() : _requests.last();
}

// Counts all recorded requests, not just new ones: with 3 already recorded, waiting for one more
// means passing 4.
bool FakeBackend::waitForRequests(int count, int safetyCapMs) const
{
    const QList<FakeRequest> *requests = &_requests;
    return spinUntil(const_cast<LoopbackHttpServer *>(&_server), [requests, count] { return requests->size() >= count; },
                     safetyCapMs);
}

void FakeBackend::closeAllConnections()
{
    _server.closeAllConnections();
}

int FakeBackend::openConnections() const
{
    return _server.openConnections();
}

FakeReply FakeBackend::routeReply(FakeRequest &request)
{
    Route *route = findRoute(request);
    if (!route) {
        request.matched = false;
        nlohmann::ordered_json body = {
            {"code", "NOT_FOUND"},
            {"message", "No fake route for " + request.method.toStdString() + " " + request.target.toStdString()},
        };
        return FakeReply::json(404, body);
    }
    request.matched = true;
    // Takes the index before counting up. With two replies, calls 0 and 1 get the first and
    // second, and call 2 is clamped to index 1, so the last reply repeats from then on.
    const int call = route->calls++;
    if (!route->handler) {
        return route->replies[std::min<qsizetype>(call, route->replies.size() - 1)];
    }
    // A copy: the handler may replace its own route while it runs.
    const Handler handler = route->handler;
    try {
        return handler(request);
    } catch (const std::exception &error) {
        // An exception must not escape into the server's callback, so it reaches the client as a
        // 500 carrying the message.
        nlohmann::ordered_json body = {{"code", "FAKE_HANDLER_FAILED"}, {"message", error.what()}};
        return FakeReply::json(500, body);
    }
}

void FakeBackend::handle(const LoopbackRequest &request, std::shared_ptr<LoopbackResponder> responder)
{
    FakeRequest recorded;
    static_cast<LoopbackRequest &>(recorded) = request;
    // Holds are looked at before routes, so a held request does not touch the route's count or
    // handler unless release() later asks for the route's reply.
    for (qsizetype i = 0; i < _holds.size(); ++i) {
        if (matches(_holds[i]->method, _holds[i]->path, request)) {
            auto hold = _holds.takeAt(i);
            recorded.matched = true;
            _requests.append(recorded);
            _arrivedHolds.append(hold);
            hold->arrive(recorded, std::move(responder));
            return;
        }
    }
    FakeReply reply = routeReply(recorded);
    // Recorded after routeReply() has settled `matched`; a handler therefore runs before its own
    // request appears in the list.
    _requests.append(recorded);
    // Only weak references are kept, so the list does not prolong an exchange; dropping the
    // expired ones here keeps it from growing with every request.
    std::erase_if(_responders, [](const std::weak_ptr<LoopbackResponder> &kept) { return kept.expired(); });
    _responders.push_back(responder);
    responder->send(reply);
}

void FakeBackend::letExchangesEnd(ManualScheduler &scheduler) const
{
    // Exchanges that are deliberately held cannot finish, so they are allowed for: with 2 in
    // flight and 1 held, pumping goes on until the other one ends.
    const auto settled = [this] { return BackendHttpClient::requestsInFlight() <= holding(); };
    pumpEventsUntil(scheduler, settled, /*flushDeletes=*/false);
    // A client that gives up on a reply held here (its time-out) stops counting it at
    // once, but its network thread closes the connection a few turns later: until then
    // the reply still counts as held, and the client's next request, not yet arrived,
    // would pass for it while the clock moves on. With a reply held, the count must hold
    // across a few turns of that thread.
    for (int turn = 0; turn < 3 && holding() > 0; ++turn) {
        // The timer ends the wait after about 2 ms; without it, WaitForMoreEvents could block
        // until some unrelated event came.
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(2);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        pumpEventsUntil(scheduler, settled, /*flushDeletes=*/false);
    }
}

int FakeBackend::holding() const
{
    int held = 0;
    for (const auto &hold : _arrivedHolds) {
        // An unreleased hold counts while its connection is open; a released one counts only if
        // its responder still reports it as kept waiting. Held requests never enter `_responders`,
        // so the two loops do not count one exchange twice.
        if (hold->responder && hold->responder->connectionOpen()
            && (!hold->released || hold->responder->keptWaiting())) {
            ++held;
        }
    }
    // A client that gave up on a reply kept waiting (its time-out) no longer counts it
    // in flight: once the closed connection shows here, it is not held either, or a new
    // exchange in flight would pass for it and the clock would move on under it.
    for (const auto &kept : _responders) {
        const auto responder = kept.lock();
        if (responder && responder->keptWaiting() && responder->connectionOpen()) {
            ++held;
        }
    }
    return held;
}

} // namespace tovra
