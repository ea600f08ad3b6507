// Requests per second through the backend client against the loopback fake
// backend, beside bare QNetworkAccessManager requests to the same server: the gap
// is the client's own cost per request (session reads, headers, idempotency key,
// time-out timers, decoding).
#include "bench/bench_support.h"
#include "core/api/backend_http_client.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <benchmark/benchmark.h>

#include <memory>

using namespace tovra;

namespace {

const char *const kReply = R"({"servers":[{"id":"s1","name":"Amsterdam","load":12},{"id":"s2","name":"Berlin","load":40}]})";

// The server the benchmarks talk to, with a stored session for the authenticated calls. The
// session is written to completion in the constructor, so no benchmark can start before it is
// there.
struct Peer {
    FakePlatform platform;
    FakeBackend backend;

    Peer()
    {
        // The raw request and both client GETs receive these same bytes, so a difference between
        // their times does not come from the payload.
        backend.onJson("GET", "/api/servers", 200, QByteArray(kReply));
        backend.onJson("POST", "/api/vpn/status", 200, QByteArray(R"({"status":"ACTIVE"})"));
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("access-token"), QStringLiteral("refresh-token"),
                                                    QStringLiteral("u1"), QStringLiteral("d1"),
                                                    QStringLiteral("ann@example.com"), QStringLiteral("Ann"),
                                                    AuthLocalSession::sessionGeneration()));
    }
    // Called once per iteration inside the timed loop. The fake keeps the requests it received,
    // and clearing them only once there are more than 1,000 bounds the memory while most calls
    // cost no more than a size check.
    void trim()
    {
        if (backend.requests().size() > 1000) {
            backend.clearRequests();
        }
    }
};

// Built on the first call, which comes from a running benchmark and therefore after main() has
// made the Qt application object. A global would be constructed before it. The benchmarks share
// this one server.
Peer &peer()
{
    static Peer p;
    return p;
}

void BM_RawNetworkAccessManagerGet(benchmark::State &state)
{
    Peer &p = peer();
    // One manager serves all iterations, so that its set-up is not timed and it can reuse its
    // connection.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(p.backend.origin() + QStringLiteral("/api/servers")));
    request.setRawHeader("Accept", "application/json");
    for (auto _ : state) {
        QNetworkReply *reply = manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that had already finished would not emit finished again, and exec() would then
        // wait forever.
        if (!reply->isFinished()) {
            loop.exec();
        }
        QByteArray body = reply->readAll();
        benchmark::DoNotOptimize(body);
        // The deletion is only posted here; it takes place when an event loop next runs, such as
        // the one in the following iteration.
        reply->deleteLater();
        p.trim();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawNetworkAccessManagerGet)->Unit(benchmark::kMicrosecond);

void BM_ClientGetUnauthenticated(benchmark::State &state)
{
    Peer &p = peer();
    BackendHttpClient client({.baseUrl = p.backend.origin()});
    for (auto _ : state) {
        Json result = runSync(client.get(QStringLiteral("/api/servers"), false));
        benchmark::DoNotOptimize(result);
        p.trim();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientGetUnauthenticated)->Unit(benchmark::kMicrosecond);

// Differs from the unauthenticated benchmark only in leaving out the false argument, so the gap
// between the two results is the cost of the authenticated path.
void BM_ClientGetAuthenticated(benchmark::State &state)
{
    Peer &p = peer();
    BackendHttpClient client({.baseUrl = p.backend.origin()});
    for (auto _ : state) {
        Json result = runSync(client.get(QStringLiteral("/api/servers")));
        benchmark::DoNotOptimize(result);
        p.trim();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientGetAuthenticated)->Unit(benchmark::kMicrosecond);

void BM_ClientPostAuthenticatedWithBody(benchmark::State &state)
{
    Peer &p = peer();
    BackendHttpClient client({.baseUrl = p.backend.origin()});
    Json body = Json::object();
    body["sessionId"] = "0123456789abcdef";
    body["protocol"] = "VLESS_REALITY";
    for (auto _ : state) {
        Json result = runSync(client.post(QStringLiteral("/api/vpn/status"), {.body = body}));
        benchmark::DoNotOptimize(result);
        p.trim();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientPostAuthenticatedWithBody)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The shared body creates the application object and installs the session source before it
    // runs anything. An unrecognised argument ends the program with 1 and no benchmark is run.
    return tovra::bench::runBenchmarksWithQt(argc, argv);
}
