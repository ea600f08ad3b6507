#pragma once

// The VPN service against the scripted runtime, a real settings file and a fake
// backend that keeps a ledger of the sessions it holds for the client.

#include "core/vpn/vpn_provision_store.h"
#include "core/vpn/xray_vpn_service.h"
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "features/auth/data/auth_local_session.h"
#include "platform/json_file_settings_store.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_xray_runtime.h"
#include "tests/support/running_operation.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <map>
#include <set>

namespace tovra::vpn_service_test {

// The protocols as the backend names them.
inline const QString kVless = QStringLiteral("VLESS_REALITY");
inline const QString kHysteria = QStringLiteral("HYSTERIA2");
inline const QString kWire = QStringLiteral("WIREGUARD");
inline const QString kAmnezia = QStringLiteral("AMNEZIAWG");
inline const QString kAuto = QStringLiteral("AUTO");

// An answer with the backend's own error body.
FakeReply backendError(int status, const char *code);

using Json = nlohmann::ordered_json;

// The result of an operation the test lets run while it drives time and the backend.
template<typename T>
struct Running : RunningOperation<T> {
    // The code of the VpnClientException (or BackendApiException) it failed with, "" otherwise.
    QString errorCode() const;
    QString errorMessage() const;
};

template<typename T>
Running<T> launch(QCoro::Task<T> task)
{
    return Running<T>{launchOperation(std::move(task))};
}

template<typename T>
QString Running<T>::errorCode() const
{
    const std::exception_ptr &error = this->state->error;
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const VpnClientException &e) {
        return e.code();
    } catch (const BackendApiException &e) {
        return e.code();
    } catch (...) {
        return QStringLiteral("<other>");
    }
}

template<typename T>
QString Running<T>::errorMessage() const
{
    const std::exception_ptr &error = this->state->error;
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const VpnClientException &e) {
        return e.message();
    } catch (const BackendApiException &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// The backend's view: which sessions and allocations it holds for the client.
struct BackendLedger {
    std::set<QString> held;
    // The server of each id the connects allocated (an id not here is on "srv-1").
    std::map<QString, QString> serverOf;
    int nextId = 1;
    // Releases answered 503 before the backend accepts them again.
    int refusedReleases = 0;
    // Every release is refused.
    bool refuseEveryRelease = false;
    // The HTTP status of those refusals (503: the backend is down for a while).
    int refusalStatus = 503;
    // No release is answered (each ends at the client's time-out).
    bool releasesHang = false;
    // The next connects allocate and then lose their answer: the connection is cut
    // (QNetworkAccessManager sends the request once more, so a lost connect takes
    // two), or, with `lostAnswerHangs`, the answer never comes.
    int lostAnswers = 0;
    bool lostAnswerHangs = false;
    // The next connects allocate and then a gateway in front of the backend answers
    // with its own error page (no code of the backend's): `gatewayStatus`; a 500
    // comes with no body at all.
    int gatewayFailures = 0;
    int gatewayStatus = 502;
    // Releases of these protocols are answered 503 (a node whose control is down).
    std::set<QString> refusedProtocols;
    // Wire sessions are found by their id alone: a wire release without one gets 404.
    bool wireReleasedOnlyById = false;
    // Protocol the backend provisions instead of the requested one (AUTO always gets this or WIREGUARD).
    std::optional<QString> provisionInstead;
    // Changes the connect reply before it is sent.
    std::function<void(Json &)> editReply;
};

class VpnServiceTest : public ::testing::Test {
protected:
    VpnServiceTest();
    ~VpnServiceTest() override;

    // A new service over `runtime` on the settings file, as after a start of the application.
    std::shared_ptr<XrayVpnService> makeService(bool disconnectOnDispose = true);
    // A new settings store on the file, as a new process reads it.
    std::unique_ptr<JsonFileSettingsStore> reopenStore() const;
    VpnActiveProvision recorded() const;

    static VpnConnectOptions target(const QString &protocol, const QString &serverId = QStringLiteral("srv-1"));
    static QString wireTemplate(bool amnezia);
    // The backend's connect reply for `protocol` on `serverId`, with `id` as session or allocation id.
    static Json connectReply(const QString &protocol, const QString &serverId, const QString &id);

    // Runs the event loop and the zero-delay timers until `done` holds (the cap only
    // keeps a broken test from hanging; it is no timing check).
    // What the last turn made due runs too: a write chain resumes through the clock.
    // The releases still owed apart from the record, as the settings file holds them.
    QList<VpnActiveProvision> storedOwed() const
    {
        auto fresh = reopenStore();
        return VpnProvisionStore(*fresh).readOwed();
    }
    bool spinUntil(const std::function<bool()> &done)
    {
        const bool came = pumpEventsUntil(scheduler, done, /*flushDeletes=*/false);
        scheduler.runDue();
        return came;
    }
    template<typename T>
    bool finish(const Running<T> &running)
    {
        return spinUntil([&] { return running.done(); });
    }
    // Lets everything that can run without time passing run.
    void settle();
    // Lets the 5 s retries of an owed release run until none is scheduled.
    bool retryReleasesUntilSettled();
    // Moves virtual time on in steps, serving the backend in between.
    void advance(Milliseconds by, Milliseconds step = Milliseconds(100));
    // Lets the virtual clock run in steps of `step` until `done` holds, at most `most`.
    bool advanceUntil(const std::function<bool()> &done, Milliseconds most, Milliseconds step = Milliseconds(100))
    {
        for (Milliseconds passed{0}; passed < most && !done(); passed += step) {
            advance(step, step);
        }
        return spinUntil(done);
    }

    int connectRequests() const { return int(backend.requestsTo("POST", QStringLiteral("/api/vpn/connect")).size()); }
    int releaseRequests() const { return int(backend.requestsTo("POST", QStringLiteral("/api/vpn/disconnect")).size()); }
    QList<FakeRequest> releases() const { return backend.requestsTo("POST", QStringLiteral("/api/vpn/disconnect")); }
    void serveStatus(const QList<FakeReply> &replies)
    {
        backend.onSequence("GET", QStringLiteral("/api/vpn/status"), replies);
    }
    static FakeReply statusReply(const char *authorized, const char *connected = "[]");

    TempDir dir;
    FakePlatform platform{dir.path()};
    ManualScheduler scheduler;
    FakeBackend backend;
    BackendLedger ledger;
    QString settingsPath = dir.filePath(QStringLiteral("appdata/Tovra/preferences.json"));
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<FakeXrayRuntime> runtime = std::make_shared<FakeXrayRuntime>();
    std::optional<QString> currentUser = QStringLiteral("u1");
    QStringList diagnostics;
    // Leaves the service on the real diagnostics log instead of `diagnostics`.
    bool useDiagnosticsLog = false;
    std::shared_ptr<XrayVpnService> service;
};

} // namespace tovra::vpn_service_test
