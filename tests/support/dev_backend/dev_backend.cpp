/*
 * Matches each request to a registered route and carries out a mutating call once per
 * Idempotency-Key. A live request enters through dispatch: interceptors see it first and may take
 * it over, a held route keeps the responder, and the rest goes through answer, which handles keys
 * and counts, to routeAnswer. Families are listed by the registration code at the end, which
 * static objects in their own files call before main runs.
 */
#include "tests/support/dev_backend/dev_backend.h"

#include <algorithm>

namespace tovra {

void DevBackend::route(const QByteArray &method, const QString &path, Handler handler)
{
    // Exactly one of the two handlers is set; dispatch and routeAnswer tell the kinds apart by
    // that.
    _routes.append(Route{method, path, std::move(handler), nullptr});
}

void DevBackend::routeHeld(const QByteArray &method, const QString &path, HeldHandler handler)
{
    _routes.append(Route{method, path, nullptr, std::move(handler)});
}

void DevBackend::intercept(Interceptor interceptor)
{
    _interceptors.append(std::move(interceptor));
}

const DevBackend::Route *DevBackend::find(const LoopbackRequest &request) const
{
    for (const Route &route : _routes) {
        if (route.method != request.method) {
            continue;
        }
        if (route.path == request.path) {
            return &route;
        }
        if (route.path.endsWith(QLatin1Char('*'))) {
            const QString prefix = route.path.chopped(1);
            if (request.path.startsWith(prefix) && request.path.size() > prefix.size()) {
                return &route;
            }
        }
    }
    return nullptr;
}

void DevBackend::dispatch(const LoopbackRequest &request, std::shared_ptr<LoopbackResponder> responder)
{
    for (const Interceptor &interceptor : _interceptors) {
        if (interceptor(request, responder)) {
            return;
        }
    }
    const Route *route = find(request);
    if (route && route->held) {
        // Held routes bypass answer, so keys and actedCalls do not apply to them.
        route->held(request, std::move(responder));
        return;
    }
    responder->send(answer(request));
}

LoopbackReply DevBackend::answer(const LoopbackRequest &request)
{
    static const QList<QByteArray> mutating = {"POST", "PUT", "PATCH", "DELETE"};
    const QByteArray key = request.headers.value("Idempotency-Key").trimmed();
    if (!mutating.contains(request.method)) {
        return routeAnswer(request);
    }
    const auto acted = [this, &request](const LoopbackReply &reply) {
        if (reply.status >= 200 && reply.status < 300) {
            _acted[QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path] += 1;
        }
        return reply;
    };
    if (key.isEmpty()) {
        return acted(routeAnswer(request));
    }
    const QByteArray fingerprint = request.method + ' ' + request.path.toUtf8() + '\n' + request.body;
    const auto performed = _performed.constFind(key);
    if (performed != _performed.cend()) {
        if (performed->request != fingerprint) {
            return error(422, QStringLiteral("IDEMPOTENCY_KEY_REUSED"),
                         QStringLiteral("This Idempotency-Key was used for another request"));
        }
        return performed->reply;
    }
    LoopbackReply reply = acted(routeAnswer(request));
    if (reply.status >= 200 && reply.status < 300) {
        _performed.insert(key, Performed{fingerprint, reply});
    }
    return reply;
}

// A held route has no plain handler, so asking for it through answer ends in the 501.
LoopbackReply DevBackend::routeAnswer(const LoopbackRequest &request) const
{
    const Route *route = find(request);
    if (route && route->handler) {
        return route->handler(request);
    }
    return error(501, QStringLiteral("NOT_IMPLEMENTED"),
                 QStringLiteral("The development backend does not answer %1 %2")
                     .arg(QString::fromLatin1(request.method), request.path));
}

LoopbackReply DevBackend::json(int status, const nlohmann::ordered_json &body)
{
    return LoopbackReply::json(status, QByteArray::fromStdString(body.dump()));
}

LoopbackReply DevBackend::error(int status, const QString &code, const QString &message)
{
    return json(status, {{"code", code.toStdString()}, {"message", message.toStdString()}});
}

// A static inside the function is built on the first call, which matters because registrations in
// different files run during static initialization in no fixed order.
QList<DevRouteFamily> &devRouteFamilies()
{
    static QList<DevRouteFamily> families;
    return families;
}

DevRouteFamilyRegistration::DevRouteFamilyRegistration(const char *name, void (*install)(DevBackend &))
{
    auto &families = devRouteFamilies();
    families.append(DevRouteFamily{name, install});
    // Sorted after each addition, so the order does not depend on linking: "auth" comes before
    // "faults".
    std::sort(families.begin(), families.end(),
              [](const DevRouteFamily &a, const DevRouteFamily &b) { return qstrcmp(a.name, b.name) < 0; });
}

} // namespace tovra
