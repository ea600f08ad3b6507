// Fault injection for the tests that run the client against the development
// backend. POST /dev/faults arms one fault for the next N calls of one route:
//   {"method": "GET", "path": "/api/auth/me", "fault": "status", "status": 503, "count": 2}
// faults: "status" (that status with a JSON error body; 503 unless given),
// "garbage" (200, declared JSON, not JSON), "hang" (never answered while the
// connection stays open), "tamper" (the route's own answer with its middle
// byte changed, see tampered()). Those answer instead of the route; two more let
// the route act first and then lose its answer: "acted-cut" (the connection is cut
// instead of the answer) and "acted-hang" (the answer never comes). A path ending
// in "*" matches every longer path.
// DELETE /dev/faults disarms everything; GET /dev/faults answers
// {"hits": {"GET /api/auth/me": 3, ...}, "acted": {"POST /api/x": 1, ...}, "holding": 1}:
// every call seen since the start, how often each mutating route carried a call
// out (DevBackend::actedCalls), and the held ("hang") calls whose client still waits.

#include "tests/support/dev_backend/dev_backend.h"

#include <QMap>

#include <memory>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

struct ArmedFault {
    QByteArray method;
    QString path;
    QString fault;
    int status = 503;
    int remaining = 1;

    bool matches(const LoopbackRequest &request) const
    {
        if (method != request.method) {
            return false;
        }
        if (path.endsWith(QLatin1Char('*'))) {
            const QString prefix = path.chopped(1);
            return request.path.startsWith(prefix) && request.path.size() > prefix.size();
        }
        return path == request.path;
    }
};

struct FaultState {
    QList<ArmedFault> armed;
    QMap<QString, int> hits;
    // Hung requests keep their responder, so the connection stays open unanswered.
    QList<std::shared_ptr<LoopbackResponder>> held;
};

LoopbackReply arm(FaultState &state, const LoopbackRequest &request)
{
    const Json in = Json::parse(request.body.toStdString(), nullptr, false);
    if (!in.is_object() || !in.contains("method") || !in["method"].is_string() || !in.contains("path")
        || !in["path"].is_string() || !in.contains("fault") || !in["fault"].is_string()) {
        return DevBackend::error(400, QStringLiteral("BAD_FAULT"), QStringLiteral("method, path and fault are required"));
    }
    ArmedFault fault;
    fault.method = QByteArray::fromStdString(in["method"].get<std::string>());
    fault.path = QString::fromStdString(in["path"].get<std::string>());
    fault.fault = QString::fromStdString(in["fault"].get<std::string>());
    static const QStringList known = {QStringLiteral("status"),    QStringLiteral("garbage"),
                                      QStringLiteral("hang"),      QStringLiteral("tamper"),
                                      QStringLiteral("acted-cut"), QStringLiteral("acted-hang")};
    if (!known.contains(fault.fault)) {
        return DevBackend::error(400, QStringLiteral("BAD_FAULT"), QStringLiteral("unknown fault ") + fault.fault);
    }
    if (in.contains("status") && in["status"].is_number_integer()) {
        fault.status = in["status"].get<int>();
    }
    if (in.contains("count") && in["count"].is_number_integer()) {
        fault.remaining = in["count"].get<int>();
    }
    state.armed.append(fault);
    return DevBackend::json(200, {{"armed", state.armed.size()}});
}

// A letter or digit becomes the next of its kind, so that Base64 stays Base64 and
// only a signature or digest can tell; any other byte gets its lowest bit flipped.
char tampered(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return char('A' + (c - 'A' + 1) % 26);
    }
    if (c >= 'a' && c <= 'z') {
        return char('a' + (c - 'a' + 1) % 26);
    }
    if (c >= '0' && c <= '9') {
        return char('0' + (c - '0' + 1) % 10);
    }
    return char(c ^ 0x01);
}

LoopbackReply faulty(DevBackend &backend, const ArmedFault &fault, const LoopbackRequest &request)
{
    if (fault.fault == QLatin1String("garbage")) {
        return LoopbackReply::json(200, "<html><body>502 Bad Gateway</body></html>\x01\xff");
    }
    if (fault.fault == QLatin1String("tamper")) {
        LoopbackReply reply = backend.answer(request);
        if (!reply.body.isEmpty()) {
            const qsizetype middle = reply.body.size() / 2;
            reply.body[middle] = tampered(reply.body.at(middle));
        }
        return reply;
    }
    return DevBackend::error(fault.status, QStringLiteral("DEV_FAULT"),
                             QStringLiteral("The development backend answers with a fault on request"));
}

void installFaultRoutes(DevBackend &backend)
{
    auto state = std::make_shared<FaultState>();
    DevBackend *self = &backend;
    backend.intercept([state, self](const LoopbackRequest &request, const std::shared_ptr<LoopbackResponder> &responder) {
        if (request.path == QLatin1String("/dev/faults")) {
            return false;
        }
        state->hits[QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path] += 1;
        for (qsizetype i = 0; i < state->armed.size(); ++i) {
            if (!state->armed[i].matches(request)) {
                continue;
            }
            const ArmedFault fault = state->armed[i];
            if (--state->armed[i].remaining <= 0) {
                state->armed.removeAt(i);
            }
            if (fault.fault.startsWith(QLatin1String("acted-"))) {
                // The route's own effects happen; only its answer is lost.
                self->answer(request);
            }
            if (fault.fault == QLatin1String("hang") || fault.fault == QLatin1String("acted-hang")) {
                state->held.append(responder);
            } else if (fault.fault == QLatin1String("acted-cut")) {
                responder->resetConnection();
            } else {
                responder->send(faulty(*self, fault, request));
            }
            return true;
        }
        return false;
    });
    backend.route("POST", QStringLiteral("/dev/faults"),
                  [state](const LoopbackRequest &request) { return arm(*state, request); });
    backend.route("DELETE", QStringLiteral("/dev/faults"), [state](const LoopbackRequest &) {
        state->armed.clear();
        return DevBackend::json(200, {{"armed", 0}});
    });
    backend.route("GET", QStringLiteral("/dev/faults"), [state, self](const LoopbackRequest &) {
        Json hits = Json::object();
        for (auto it = state->hits.cbegin(); it != state->hits.cend(); ++it) {
            hits[it.key().toStdString()] = it.value();
        }
        Json acted = Json::object();
        for (auto it = self->actedCalls().cbegin(); it != self->actedCalls().cend(); ++it) {
            acted[it.key().toStdString()] = it.value();
        }
        int holding = 0;
        for (const std::shared_ptr<LoopbackResponder> &held : state->held) {
            holding += held->connectionOpen() && !held->isAnswered() ? 1 : 0;
        }
        return DevBackend::json(200, {{"hits", hits}, {"acted", acted}, {"holding", holding}});
    });
}

} // namespace
} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(faults, tovra::installFaultRoutes);
