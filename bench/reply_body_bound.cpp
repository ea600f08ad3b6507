// Peak resident memory of the clients that read outside bodies (the backend
// client, the IP check's lookup, the updater's manifest read) against a sender
// that writes an endless chunked body as fast as loopback takes it. Each run ends
// at the client's cap; the figure is how far the peak rose above the resident
// size at its start, beside what the sender wrote (the kernel's socket buffers
// hold a few MiB of it). "busy" keeps the event loop from turning until the sender
// can write no more (or reached its stop), as a long turn of the UI thread would;
// "paced" is the loopback server's endless body, written as the event loop turns.
// The backend client runs over plain http and over TLS (a throwaway identity made at
// run time), as the product's origin must be, and "chunk:1" against one chunk whose
// declared size (1 GiB) lies far past the cap: the network layer holds a declared
// chunk whole over plain http before the cap can end the call, which is one reason
// a plain-http origin is refused off loopback (figures in the README).
// Last, the time of one backend call whose body lies within the cap.
//
// The allocator keeps what a run freed, so only the first run of a process shows
// its peak: run each memory benchmark in a process of its own, e.g.
//   for b in BackendClientEndlessBody/busy:0/tls:0/chunk:0 ...; do
//     ./bench_reply_body_bound --benchmark_filter="$b/"; done
// Each first makes one small call of its kind, so that what every first request
// sets up (the network thread and its buffers) is not counted.
#include "bench/bench_support.h"
#include "core/api/backend_http_client.h"
#include "core/updates/app_update_http.h"
#include "core/updates/app_update_manifest.h"
#include "features/settings/data/ip_check.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/full_speed_http_sender.h"
#include "tests/support/running_operation.h"
#include "tests/support/throwaway_tls_identity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSslSocket>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <optional>

using namespace tovra;

namespace {

// Far past every cap: a client without a bound holds all of it.
constexpr qint64 kSenderStopBytes = 512LL * 1024 * 1024;

FakePlatform &platform()
{
    static FakePlatform fake;
    return fake;
}

bool turnUntil(const std::function<bool()> &done)
{
    QElapsedTimer cap;
    cap.start();
    while (!done()) {
        if (cap.elapsed() > 60000) {
            return false;
        }
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(2);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
}

// The sender of a run: its framing, and TLS or not.
struct SenderKind {
    FullSpeedHttpSender::Framing framing = FullSpeedHttpSender::Framing::endlessChunks;
    bool tls = false;
};

// Each run against a sender of its own; the run fails unless the call ended at its cap.
template<typename T>
void runAgainstSender(benchmark::State &state, const std::function<RunningOperation<T>(const QString &origin)> &start,
                      const std::function<bool(const RunningOperation<T> &)> &endedAtCap, SenderKind kind = {})
{
    platform();
    {
        FakeBackend small;
        small.onJson("GET", "/api/big", 200, R"({"ip":"198.51.100.7"})");
        small.onJson("GET", "/json/", 200, R"({"ip":"198.51.100.7"})");
        small.onJson("GET", "/m", 200, R"({})");
        RunningOperation<T> warmUp = start(small.origin());
        turnUntil([&] { return warmUp.done(); });
    }
    std::optional<ThrowawayTlsIdentity> identity;
    std::optional<TrustedForThisProcess> trusted;
    if (kind.tls) {
        identity = ThrowawayTlsIdentity::forLoopback();
        if (identity->isNull()) {
            state.SkipWithError("no TLS identity");
            return;
        }
        trusted.emplace(identity->certificate);
        // What the first TLS connection of a process sets up (the TLS library, the
        // trusted certificates) is not counted either.
        FullSpeedHttpSender warmUp(FullSpeedHttpSender::kPieceBytes, kind.framing, &*identity);
        QSslSocket socket;
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(QUrl(warmUp.origin()).port()));
        if (!socket.waitForEncrypted(10000)) {
            state.SkipWithError("no TLS connection to the sender");
            return;
        }
        socket.abort();
    }
    // One declared chunk ends where it was declared to, so that a reader that holds it whole can end.
    const qint64 stopBytes = kind.framing == FullSpeedHttpSender::Framing::oneEndlessChunk
                                 ? FullSpeedHttpSender::kOneChunkBytes
                                 : kSenderStopBytes;
    const bool busy = state.range(0) != 0;
    double worst = 0;
    double sentMib = 0;
    for (auto _ : state) {
        FullSpeedHttpSender sender(stopBytes, kind.framing, identity ? &*identity : nullptr);
        std::optional<bench::PeakResident> peak;
        peak.emplace();
        RunningOperation<T> call = start(sender.origin());
        // The sender holds the request until the client's reply is made (its bound
        // reaches Qt's network thread only once the request started there), so that
        // the run measures the bound, not how soon the client's threads ran.
        if (!turnUntil([&] { return sender.requestsHeld() > 0; })) {
            state.SkipWithError("the request never arrived");
            return;
        }
        sender.answer();
        // Over TLS the network layer hands the finished handshake to the event loop
        // before it reads on: the loop turns until the stream has begun.
        if (busy && kind.tls && !turnUntil([&] { return sender.bytesSent() > 0; })) {
            state.SkipWithError("the stream never began");
            return;
        }
        if (busy && !sender.waitUntilStreamHalts(60000)) {
            state.SkipWithError("the stream never halted");
            return;
        }
        if (!turnUntil([&] { return call.done(); }) || !endedAtCap(call)) {
            state.SkipWithError("the call did not end at its cap");
            return;
        }
        worst = std::max(worst, peak->growthMib());
        sentMib = std::max(sentMib, double(sender.bytesSent()) / (1024.0 * 1024.0));
    }
    state.counters["peak_growth_MiB"] = worst;
    state.counters["sender_wrote_MiB"] = sentMib;
}

bool tooLarge(const std::exception_ptr &error)
{
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const BackendApiException &e) {
        return e.code() == QLatin1String("RESPONSE_TOO_LARGE");
    } catch (...) {
    }
    return false;
}

// busy as above; tls: 0 plain http, 1 TLS; chunk: 0 endless chunks, 1 one chunk
// declared far past the cap that never ends.
void BM_BackendClientEndlessBody(benchmark::State &state)
{
    std::optional<BackendHttpClient> client;
    const auto framing = state.range(2) != 0 ? FullSpeedHttpSender::Framing::oneEndlessChunk
                                             : FullSpeedHttpSender::Framing::endlessChunks;
    runAgainstSender<Json>(
        state,
        [&](const QString &origin) {
            client.emplace(BackendHttpClientOptions{.baseUrl = origin});
            return launchOperation(client->get(QStringLiteral("/api/big"), false));
        },
        [](const RunningOperation<Json> &call) { return tooLarge(call.state->error); },
        SenderKind{framing, state.range(1) != 0});
}
BENCHMARK(BM_BackendClientEndlessBody)
    ->ArgNames({"busy", "tls", "chunk"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_IpLookupEndlessAnswer(benchmark::State &state)
{
    NetworkIpLookupTransport transport;
    runAgainstSender<std::optional<Json>>(
        state,
        [&](const QString &origin) {
            return launchOperation(transport.getJsonObject(QUrl(origin + QStringLiteral("/json/")), Milliseconds(60000)));
        },
        [](const RunningOperation<std::optional<Json>> &call) { return call.succeeded() && !call.value(); });
}
BENCHMARK(BM_IpLookupEndlessAnswer)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// As the updater reads its manifest: chunk by chunk up to its cap.
QCoro::Task<qint64> readManifestLike(UpdateHttpClient &http, QUrl url)
{
    std::unique_ptr<UpdateHttpResponse> response = co_await http.get(url, Milliseconds(60000));
    qint64 total = 0;
    while (true) {
        const std::optional<QByteArray> chunk = co_await response->nextChunk(Milliseconds(60000));
        if (!chunk) {
            break;
        }
        total += chunk->size();
        if (total > kMaxUpdateManifestBytes) {
            response->cancel();
            break;
        }
    }
    co_return total;
}

void BM_UpdaterEndlessManifest(benchmark::State &state)
{
    UpdateHttpClient http;
    runAgainstSender<qint64>(
        state,
        [&](const QString &origin) { return launchOperation(readManifestLike(http, QUrl(origin + QStringLiteral("/m")))); },
        [](const RunningOperation<qint64> &call) { return call.succeeded() && call.value() > kMaxUpdateManifestBytes; });
}
BENCHMARK(BM_UpdaterEndlessManifest)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BackendClientEndlessBodyPaced(benchmark::State &state)
{
    platform();
    FakeBackend backend;
    backend.on("GET", "/api/big", FakeReply(LoopbackReply::endlessChunked(200, "application/json")));
    BackendHttpClient client({.baseUrl = backend.origin()});
    backend.onJson("GET", "/api/small", 200, R"({})");
    auto warmUp = launchOperation(client.get(QStringLiteral("/api/small"), false));
    turnUntil([&] { return warmUp.done(); });
    double worst = 0;
    for (auto _ : state) {
        bench::PeakResident peak;
        auto call = launchOperation(client.get(QStringLiteral("/api/big"), false));
        if (!turnUntil([&] { return call.done(); }) || !tooLarge(call.state->error)) {
            state.SkipWithError("the call did not end at its cap");
            return;
        }
        worst = std::max(worst, peak.growthMib());
    }
    state.counters["peak_growth_MiB"] = worst;
}
BENCHMARK(BM_BackendClientEndlessBodyPaced)->Iterations(1)->Unit(benchmark::kMillisecond);

// What reading in bounded pieces costs a body that is let through.
void BM_BackendClientBodyWithinCap(benchmark::State &state)
{
    platform();
    FakeBackend backend;
    const QByteArray body = "{\"pad\":\"" + QByteArray(state.range(0) - 10, 'x') + "\"}";
    backend.onJson("GET", "/api/body", 200, body);
    BackendHttpClient client({.baseUrl = backend.origin()});
    for (auto _ : state) {
        auto call = launchOperation(client.get(QStringLiteral("/api/body"), false));
        if (!turnUntil([&] { return call.done(); }) || !call.succeeded()) {
            state.SkipWithError("the call failed");
            return;
        }
        backend.clearRequests();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BackendClientBodyWithinCap)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(8 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return tovra::bench::runBenchmarksWithQt(argc, argv);
}
