#pragma once

// The development backend that `scripts/run` starts: answers the client's calls on
// loopback so that the client can run here. Each family of backend calls lives in
// its own file and registers itself with TOVRA_DEV_ROUTE_FAMILY; a call no family
// answers gets 501 with a JSON error body.
//
// A mutating call (POST, PUT, PATCH, DELETE) with an Idempotency-Key is carried out
// once: the same key on the same method, path and body gets the first answer again
// without the route acting, as the network layer's own resend after a cut connection
// or the client's repeat expects. Only 2xx answers are kept (a refused call changed
// nothing, and the repeat after a token refresh must be decided afresh); a key met
// again with another method, path or body is refused with 422
// "IDEMPOTENCY_KEY_REUSED" and nothing acts.

#include "tests/support/loopback_http_server.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QMap>
#include <QString>

#include <functional>

namespace tovra {

class DevBackend {
public:
    using Handler = std::function<LoopbackReply(const LoopbackRequest &)>;
    // Answers through the responder now or later (a long poll holds the request).
    using HeldHandler = std::function<void(const LoopbackRequest &, std::shared_ptr<LoopbackResponder>)>;

    // Adds a route; the path is matched exactly (without the query). A path ending in
    // "*" matches every longer path that starts with the rest ("/api/x/*").
    void route(const QByteArray &method, const QString &path, Handler handler);
    void routeHeld(const QByteArray &method, const QString &path, HeldHandler handler);
    // Sees every request before the routes; answering it (true) keeps it from them.
    using Interceptor = std::function<bool(const LoopbackRequest &, const std::shared_ptr<LoopbackResponder> &)>;
    void intercept(Interceptor interceptor);
    // The routes' answer to `request`, a repeated idempotent call's first answer included.
    LoopbackReply answer(const LoopbackRequest &request);
    // The routes' answer to `request`, sent now or when a held route decides.
    void dispatch(const LoopbackRequest &request, std::shared_ptr<LoopbackResponder> responder);
    // How often a mutating route carried a call out ("POST /api/x": n): answered 2xx
    // by the route itself, not as a repeated key's first answer.
    const QMap<QString, int> &actedCalls() const { return _acted; }

    // State the families share (accounts, sessions, ...), kept while the process runs.
    nlohmann::ordered_json state = nlohmann::ordered_json::object();

    static LoopbackReply json(int status, const nlohmann::ordered_json &body);
    static LoopbackReply error(int status, const QString &code, const QString &message);

private:
    struct Route {
        QByteArray method;
        QString path;
        Handler handler;
        HeldHandler held;
    };
    struct Performed {
        QByteArray request; // method, path and body, as the key was first used for
        LoopbackReply reply;
    };
    const Route *find(const LoopbackRequest &request) const;
    LoopbackReply routeAnswer(const LoopbackRequest &request) const;
    QList<Route> _routes;
    QList<Interceptor> _interceptors;
    QMap<QByteArray, Performed> _performed; // by Idempotency-Key
    QMap<QString, int> _acted;
};

// A family of backend routes ("health", "auth", "vpn", ...).
struct DevRouteFamily {
    const char *name;
    void (*install)(DevBackend &backend);
};

// Every family linked into the executable, by name.
QList<DevRouteFamily> &devRouteFamilies();

struct DevRouteFamilyRegistration {
    DevRouteFamilyRegistration(const char *name, void (*install)(DevBackend &));
};

} // namespace tovra

// In a family's .cpp: TOVRA_DEV_ROUTE_FAMILY(health, installHealthRoutes)
#define TOVRA_DEV_ROUTE_FAMILY(name, install) \
    static const ::tovra::DevRouteFamilyRegistration tovraDevRouteFamily_##name(#name, install)
