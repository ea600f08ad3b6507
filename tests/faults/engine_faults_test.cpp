// The tunnel engine misbehaving under the whole connection path: the controller,
// the VPN service against the development backend, the Windows runtime on the
// simulated Windows, and the stand-in engine as a real child process. Each fault
// ends in the error status with its code and text (never "connected"), no engine
// left running, no adapter or configuration left behind, the backend session
// released, and a later connect that works.

#include "core/vpn/backend/backend_vpn_service.h"
#include "core/vpn/runtime/windows_sing_box_runtime.h"
#include "core/vpn/vpn_controller.h"
#include "core/vpn/vpn_error_texts.h"
#include "core/vpn/vpn_service_factory.h"
#include "engine/async/detach.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/backend_auth_service.h"
#include "platform/qt_process_runner.h"
#include "tests/core/vpn_runtime/standin_engine.h"
#include "tests/faults/fault_rig.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_vpn_service.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/simulated_windows.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>

namespace tovra::faults {
namespace {

using S = VpnConnectionStatus;

// The engine runs for real; every Windows tool is answered by the simulation.
class EngineRoutingRunner final : public ProcessRunner {
public:
    explicit EngineRoutingRunner(ProcessRunner &windows) : _windows(windows) {}
    QCoro::Task<ProcessResult> run(ProcessRequest request) override
    {
        return isEngine(request) ? _real.run(std::move(request)) : _windows.run(std::move(request));
    }
    QCoro::Task<std::unique_ptr<RunningProcess>> start(ProcessRequest request) override
    {
        if (!isEngine(request)) {
            return _windows.start(std::move(request));
        }
        return track(_real.start(std::move(request)));
    }
    // Process ids of every engine "run" started.
    QList<qint64> engineRuns;

private:
    QCoro::Task<std::unique_ptr<RunningProcess>> track(QCoro::Task<std::unique_ptr<RunningProcess>> start)
    {
        std::unique_ptr<RunningProcess> process = co_await std::move(start);
        engineRuns.append(process->processId());
        co_return process;
    }
    static bool isEngine(const ProcessRequest &request) { return request.program.endsWith(QLatin1String("sing-box.exe")); }
    QtProcessRunner _real;
    ProcessRunner &_windows;
};

class ScopedVariable {
public:
    ScopedVariable(const char *name, const QByteArray &value) : _name(name)
    {
        if (!value.isEmpty()) {
            qputenv(name, value);
        }
    }
    ~ScopedVariable() { qunsetenv(_name); }

private:
    const char *_name;
};

bool alive(qint64 processId) { return processId > 0 && ::kill(static_cast<pid_t>(processId), 0) == 0; }

// One signed-in client with its connection path, in a folder of its own.
class ConnectionRig {
public:
    explicit ConnectionRig(FaultyDevBackend &backend)
    {
        platform.setProcessRunner(&windowsRunner);
        platform.environment.variables.insert(QStringLiteral("LOCALAPPDATA"), temp.filePath(QStringLiteral("local")));
        platform.environment.executable = QDir(test::standinExecutableFolder()).filePath(QStringLiteral("Tovra.exe"));
        QDir().mkpath(markers());
        windows.engineMarkerFolder = markers();
        windows.installVpnRuntimeTools(/*simulateEngine=*/false);
        windows.installOn(windowsRunner);
        BackendHttpClient::setDefaultOriginForTesting(backend.origin());
        BackendAuthService auth;
        runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));

        Scheduler::setInstance(&clock);
        VpnServiceFactory::setRuntimeMakerForTesting([this] {
            return std::make_shared<WindowsSingBoxRuntime>(WindowsSingBoxRuntime::Services{
                runner, platform.environment, platform.random, clock, {}, nullptr, nullptr});
        });
        VpnControllerOptions options;
        options.networkIdentity = std::make_shared<FakeNetworkIdentity>();
        controller = std::make_shared<VpnController>(VpnServiceFactory::create(), options);
    }
    ~ConnectionRig()
    {
        controller->dispose();
        pumpFor(5, &clock);
        VpnServiceFactory::setRuntimeMakerForTesting(nullptr);
        Scheduler::setInstance(nullptr);
    }

    QString markers() const { return temp.filePath(QStringLiteral("adapters")); }
    // The engines' adapters still up: a marker lives on after a killed engine, its
    // adapter (as on Windows) does not.
    QStringList adaptersLeft() const
    {
        QStringList out;
        for (const QString &name : QDir(markers()).entryList(QDir::Files)) {
            QFile marker(QDir(markers()).filePath(name));
            if (marker.open(QIODevice::ReadOnly) && alive(marker.readAll().trimmed().toLongLong())) {
                out.append(name);
            }
        }
        return out;
    }
    QStringList configurationsLeft() const
    {
        return QDir(temp.filePath(QStringLiteral("local/Tovra/runtime"))).entryList({QStringLiteral("config-*.json")}, QDir::Files);
    }
    bool anyEngineAlive() const
    {
        for (qint64 id : runner.engineRuns) {
            if (alive(id)) {
                return true;
            }
        }
        return false;
    }
    // Runs the operation until the controller has nothing more to do.
    void run(QCoro::Task<void> operation)
    {
        detach(std::move(operation), QStringLiteral("fault case"));
        ASSERT_TRUE(pumpUntil(
            [this] {
                const VpnControllerState &s = controller->state();
                return !s.isBusy() && !s.isRecovering && s.status != S::connecting && s.status != S::disconnecting;
            },
            &clock, Milliseconds(50), 12000));
    }
    void connect() { run(controller->connect({QStringLiteral("1.1.1.1")}, QStringLiteral("VLESS_REALITY"))); }
    bool backendSessionActive()
    {
        Scheduler::setInstance(nullptr); // the status call waits on the real clock
        BackendVpnService vpn;
        const bool active = runSync(vpn.getStatus()).isActiveForProtocol(QStringLiteral("VLESS_REALITY")).value_or(false);
        Scheduler::setInstance(&clock);
        return active;
    }

    TempDir temp;
    ScopedVariable adapterFolder{"TOVRA_SINGBOX_ADAPTER_DIR", temp.filePath(QStringLiteral("adapters")).toUtf8()};
    FakePlatform platform{temp.path()};
    FakeProcessRunner windowsRunner;
    SimulatedWindows windows;
    EngineRoutingRunner runner{windowsRunner};
    ManualScheduler clock;
    std::shared_ptr<VpnController> controller;
};

TEST(EngineFaults, AFailingEngineEndsInAnErrorWithNothingLeftAndALaterConnectWorks)
{
    FaultyDevBackend backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();

    struct Case {
        const char *name;
        const char *earlyExitRuns;
        const char *noAdapter;
        const char *ignoreTerm;
    };
    const Case cases[] = {
        {"exits before its adapter, every run", "1000", "", ""},
        {"its adapter never comes up", "", "1", ""},
        {"hangs: no adapter and deaf to termination", "", "1", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessWideStateGuard guard;
        ConnectionRig rig(backend);
        {
            ScopedVariable early("TOVRA_SINGBOX_EARLY_EXIT_RUNS", c.earlyExitRuns);
            ScopedVariable noAdapter("TOVRA_SINGBOX_NO_ADAPTER", c.noAdapter);
            ScopedVariable ignoreTerm("TOVRA_SINGBOX_IGNORE_TERM", c.ignoreTerm);
            rig.connect();
        }
        const VpnControllerState state = rig.controller->state();
        EXPECT_EQ(state.status, S::error);
        EXPECT_EQ(state.connectedServer, std::nullopt);
        ASSERT_TRUE(state.errorCode.has_value());
        EXPECT_FALSE(state.errorMessage.value_or(QString()).isEmpty());
        EXPECT_FALSE(vpnErrorMessage(state.errorCode, false).isEmpty()) << state.errorCode->toStdString();
        EXPECT_FALSE(rig.runner.engineRuns.isEmpty());
        EXPECT_FALSE(rig.anyEngineAlive()) << "no engine outlives the failed connect";
        EXPECT_TRUE(rig.adaptersLeft().isEmpty()) << rig.adaptersLeft().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(rig.configurationsLeft().isEmpty()) << "the credentials are gone with the engine";
        EXPECT_FALSE(rig.backendSessionActive()) << "the backend session was released";

        // The engine behaves again: the next connect works and ends cleanly.
        rig.connect();
        EXPECT_EQ(rig.controller->status(), S::connected) << rig.controller->state().errorCode.value_or(QString()).toStdString();
        EXPECT_EQ(rig.adaptersLeft().size(), 1);
        rig.run(rig.controller->disconnect());
        EXPECT_EQ(rig.controller->status(), S::disconnected);
        EXPECT_FALSE(rig.anyEngineAlive());
        EXPECT_TRUE(rig.adaptersLeft().isEmpty());
    }
}

// Connected, the engine stops answering termination: disconnecting still ends it.
TEST(EngineFaults, AnEngineDeafToTerminationIsKilledOnDisconnect)
{
    FaultyDevBackend backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    ProcessWideStateGuard guard;
    ConnectionRig rig(backend);
    ScopedVariable ignoreTerm("TOVRA_SINGBOX_IGNORE_TERM", "1");
    rig.connect();
    ASSERT_EQ(rig.controller->status(), S::connected);
    ASSERT_TRUE(rig.anyEngineAlive());

    rig.run(rig.controller->disconnect());
    EXPECT_EQ(rig.controller->status(), S::disconnected);
    EXPECT_FALSE(rig.anyEngineAlive());
    EXPECT_TRUE(rig.adaptersLeft().isEmpty());
    EXPECT_TRUE(rig.configurationsLeft().isEmpty());
    EXPECT_FALSE(rig.backendSessionActive());
}

// Connected, the engine dies: the drop is noticed, and the tunnel the user still
// wants comes back on a new engine, shown connected only once that one is up.
TEST(EngineFaults, AnEngineThatDiesWhileConnectedIsReplacedNotShownAsStillConnected)
{
    FaultyDevBackend backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    ProcessWideStateGuard guard;
    ConnectionRig rig(backend);
    rig.connect();
    ASSERT_EQ(rig.controller->status(), S::connected);
    const qint64 engine = rig.runner.engineRuns.last();
    QList<S> shown;
    QList<bool> engineUpWhenConnected;
    rig.controller->addListener(rig.controller.get(), [&] {
        shown.append(rig.controller->status());
        if (rig.controller->status() == S::connected) {
            engineUpWhenConnected.append(alive(rig.runner.engineRuns.last()) && rig.runner.engineRuns.last() != engine);
        }
    });

    ::kill(static_cast<pid_t>(engine), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return !shown.isEmpty() && shown.last() == S::connected; }, &rig.clock,
                          Milliseconds(50), 4000))
        << "the tunnel comes back";
    EXPECT_NE(shown.first(), S::connected) << "the drop is shown";
    EXPECT_FALSE(engineUpWhenConnected.contains(false)) << "connected is shown over a live new engine only";
    EXPECT_EQ(rig.adaptersLeft().size(), 1);

    rig.run(rig.controller->disconnect());
    EXPECT_EQ(rig.controller->status(), S::disconnected);
    EXPECT_FALSE(rig.anyEngineAlive());
    EXPECT_TRUE(rig.adaptersLeft().isEmpty());
    EXPECT_FALSE(rig.backendSessionActive());
}

} // namespace
} // namespace tovra::faults
