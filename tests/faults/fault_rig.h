#pragma once

// What the fault cases share: the development backend as a child process with its
// fault switch (POST /dev/faults), and an event-loop pump that also moves virtual
// time, so that the client's time-outs expire without waiting for them.

#include "engine/async/manual_scheduler.h"
#include "tests/support/dev_backend_process.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

namespace tovra::faults {

using Json = nlohmann::ordered_json;

// One armed fault: `fault` is "status", "garbage", "hang" or "tamper", or one that
// lets the route act and then loses its answer: "acted-cut" or "acted-hang".
struct BackendFault {
    const char *method;
    const char *path;
    const char *fault;
    int status = 503;
    int count = 1;
};

// A row of a fault table: its name and the fault armed for it.
struct FaultCase {
    const char *name;
    BackendFault fault;
};

class FaultyDevBackend {
public:
    bool start(QString &error) { return _process.start(error); }
    // Waits for a line of the backend's log; `captured` is the pattern's first group.
    bool waitForLine(const QRegularExpression &pattern, QString &captured)
    {
        return _process.waitForLine(pattern, captured);
    }
    // Ends the backend: calls still waiting on it fail at once.
    void stop() { _process.stop(); }
    QString origin() const { return _process.origin; }

    void arm(const BackendFault &fault)
    {
        const Json body = {{"method", fault.method}, {"path", fault.path}, {"fault", fault.fault},
                           {"status", fault.status}, {"count", fault.count}};
        call("POST", QByteArray::fromStdString(body.dump()));
    }
    void disarm() { call("DELETE", {}); }
    // How many calls of "METHOD /path" the backend has seen.
    int hits(const QString &route)
    {
        const Json answer = Json::parse(call("GET", {}).toStdString(), nullptr, false);
        const std::string key = route.toStdString();
        return answer.is_object() && answer["hits"].contains(key) ? answer["hits"][key].get<int>() : 0;
    }
    // How often the backend carried out a mutating call of "METHOD /path" (a
    // repeated key's first answer given again does not count).
    int acted(const QString &route)
    {
        const Json answer = Json::parse(call("GET", {}).toStdString(), nullptr, false);
        const std::string key = route.toStdString();
        return answer.is_object() && answer["acted"].contains(key) ? answer["acted"][key].get<int>() : 0;
    }
    // Calls held unanswered on purpose (a "hang" fault) whose client still waits.
    int holding()
    {
        const Json answer = Json::parse(call("GET", {}).toStdString(), nullptr, false);
        return answer.is_object() && answer["holding"].is_number_integer() ? answer["holding"].get<int>() : 0;
    }
    // The VPN sessions and allocations the backend still holds, for every account:
    // "PROTOCOL on SERVER" each.
    QStringList allocatedSessions()
    {
        const Json answer = Json::parse(call("GET", {}, "/dev/vpn/sessions").toStdString(), nullptr, false);
        QStringList held;
        if (answer.is_object() && answer["sessions"].is_array()) {
            for (const Json &session : answer["sessions"]) {
                held.append(QString::fromStdString(session.value("protocol", std::string()) + " on "
                                                   + session.value("serverId", std::string())));
            }
        } else {
            held.append(QStringLiteral("<no answer from the backend>"));
        }
        return held;
    }

private:
    QByteArray call(const QByteArray &verb, const QByteArray &body, const char *path = "/dev/faults")
    {
        QNetworkRequest request(QUrl(origin() + QString::fromLatin1(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = _network.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished()) {
            loop.exec();
        }
        const QByteArray answer = reply->readAll();
        reply->deleteLater();
        return answer;
    }

    DevBackendProcess _process;
    QNetworkAccessManager _network;
};

// Event-loop turns until `done`. Each turn lets the real side (the backend, child
// processes) run for up to 10 ms and then moves the virtual clock by `step`, so
// that the client's time-outs expire about five times sooner than they would.
inline bool pumpUntil(const std::function<bool()> &done, ManualScheduler *clock = nullptr,
                      Milliseconds step = Milliseconds(50), int turns = 3000)
{
    for (int i = 0; i < turns && !done(); ++i) {
        QEventLoop turn;
        QTimer::singleShot(10, &turn, &QEventLoop::quit);
        turn.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (clock) {
            clock->advance(step);
        }
    }
    return done();
}

// A virtual clock that is never destroyed: a call abandoned by a closed client may
// resume after its test, and must then meet a clock, not freed memory. The clocks
// stay listed for the rest of the process, so that they are kept, not lost.
inline ManualScheduler &lastingClock()
{
    static auto *clocks = new std::vector<ManualScheduler *>; // outlives the static destructors too
    clocks->push_back(new ManualScheduler());
    return *clocks->back();
}

inline void pumpFor(int turns, ManualScheduler *clock = nullptr)
{
    pumpUntil([] { return false; }, clock, Milliseconds(50), turns);
}

// The end of a case: moves `clock` on, the loop turning between steps, until nothing
// is due on it (five virtual minutes at most: periodic timers never stop), so that
// what the closed client left waiting on it ends instead of staying suspended.
inline void settleClock(ManualScheduler &clock)
{
    for (int i = 0; i < 300 && clock.pendingTimers() > 0; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        clock.advance(Milliseconds(1000));
    }
}

} // namespace tovra::faults
