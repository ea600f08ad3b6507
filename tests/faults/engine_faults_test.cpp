// The tunnel engine misbehaving under the whole connection path: the controller,
// the VPN service against the development backend, the Windows runtime on the
// simulated Windows, and the stand-in engine as a real child process. Each fault
// ends in the error status with its code and text (never "connected"), no engine
// left running, no adapter or configuration left behind, the backend session
// released, and a later connect that works.

#include "core/vpn/model/vpn_error_texts.h"
#include "tests/faults/connection_rig.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace tovra::faults {
namespace {

TEST(EngineFaults, AFailingEngineEndsInAnErrorWithNothingLeftAndALaterConnectWorks)
{
    FaultyDevBackend backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();

    struct Case {
        const char *name;
        std::optional<QByteArray> earlyExitRuns;
        std::optional<QByteArray> noAdapter;
        std::optional<QByteArray> ignoreTerm;
    };
    const Case cases[] = {
        {"exits before its adapter, every run", "1000", std::nullopt, std::nullopt},
        {"its adapter never comes up", std::nullopt, "1", std::nullopt},
        {"hangs: no adapter and deaf to termination", std::nullopt, "1", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessWideStateGuard guard;
        ConnectionRig rig(backend);
        {
            ScopedEnvironmentVariable early("TOVRA_SINGBOX_EARLY_EXIT_RUNS", c.earlyExitRuns);
            ScopedEnvironmentVariable noAdapter("TOVRA_SINGBOX_NO_ADAPTER", c.noAdapter);
            ScopedEnvironmentVariable ignoreTerm("TOVRA_SINGBOX_IGNORE_TERM", c.ignoreTerm);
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
        EXPECT_EQ(backend.allocatedSessions(), QStringList()) << "the backend session was released";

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
    ScopedEnvironmentVariable ignoreTerm("TOVRA_SINGBOX_IGNORE_TERM", "1");
    rig.connect();
    ASSERT_EQ(rig.controller->status(), S::connected);
    ASSERT_TRUE(rig.anyEngineAlive());

    rig.run(rig.controller->disconnect());
    EXPECT_EQ(rig.controller->status(), S::disconnected);
    EXPECT_FALSE(rig.anyEngineAlive());
    EXPECT_TRUE(rig.adaptersLeft().isEmpty());
    EXPECT_TRUE(rig.configurationsLeft().isEmpty());
    EXPECT_EQ(backend.allocatedSessions(), QStringList());
}

// Connected, the engine dies: the drop is noticed, and the tunnel the user still
// wants comes back on a new engine, shown connected only once that one is up; also
// when an operation (a split policy refresh) is queued as it dies.
TEST(EngineFaults, AnEngineThatDiesWhileConnectedIsReplacedNotShownAsStillConnected)
{
    FaultyDevBackend backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    struct Case {
        const char *name;
        bool refreshQueued;
    };
    const Case cases[] = {
        {"nothing else under way", false},
        {"a split policy refresh queued as it dies", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessWideStateGuard guard;
        ConnectionRig rig(backend);
        rig.connect();
        ASSERT_EQ(rig.controller->status(), S::connected);
        const qint64 engine = rig.runner.engineRuns.last();
        // What the listener is shown: each change of the status, from connected on
        // (a notice that changes no status shows nothing new).
        QList<S> shown{S::connected};
        QList<bool> engineUpWhenConnected;
        rig.controller->addListener(rig.controller.get(), [&] {
            const S status = rig.controller->status();
            if (status == shown.last()) {
                return;
            }
            shown.append(status);
            if (status == S::connected) {
                const qint64 latest = rig.runner.engineRuns.last();
                engineUpWhenConnected.append(alive(latest) && latest != engine);
            }
        });

        ::kill(static_cast<pid_t>(engine), SIGKILL);
        if (c.refreshQueued) {
            detach(rig.controller->refreshSplitTunnelPolicy(), QStringLiteral("split refresh"));
        }
        // The drop is shown (a status other than connected), then the new engine.
        ASSERT_TRUE(rig.pumpUntil([&] { return shown.size() > 2 && shown.last() == S::connected; }, 4000))
            << "the drop and the tunnel's return";
        EXPECT_FALSE(engineUpWhenConnected.contains(false)) << "connected is shown over a live new engine only";
        EXPECT_EQ(rig.adaptersLeft().size(), 1);

        rig.run(rig.controller->disconnect());
        EXPECT_EQ(rig.controller->status(), S::disconnected);
        EXPECT_FALSE(rig.anyEngineAlive());
        EXPECT_TRUE(rig.adaptersLeft().isEmpty());
        EXPECT_EQ(backend.allocatedSessions(), QStringList());
    }
}

// The backend fails the release of a session while the user disconnects: the local
// tunnel still ends (the status says what is true of this machine), and the
// session is not left held on the backend once it answers again.
TEST(EngineFaults, ADisconnectTheBackendFailsStillEndsTheTunnelAndTheSessionIsReleasedLater)
{
    FaultyDevBackend backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    const FaultCase cases[] = {
        {"server error", {"POST", "/api/vpn/disconnect", "status", 503}},
        {"garbage body", {"POST", "/api/vpn/disconnect", "garbage"}},
        {"no answer", {"POST", "/api/vpn/disconnect", "hang"}},
        {"released, connection cut, and cut again when sent once more", {"POST", "/api/vpn/disconnect", "acted-cut", 0, 2}},
        {"released, the answer never comes", {"POST", "/api/vpn/disconnect", "acted-hang"}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessWideStateGuard guard;
        ConnectionRig rig(backend);
        rig.connect();
        ASSERT_EQ(rig.controller->status(), S::connected);
        backend.arm(c.fault);
        rig.run(rig.controller->disconnect());
        EXPECT_NE(rig.controller->status(), S::connected);
        EXPECT_NE(rig.controller->status(), S::connecting);
        EXPECT_FALSE(rig.anyEngineAlive());
        EXPECT_TRUE(rig.adaptersLeft().isEmpty());
        EXPECT_TRUE(rig.configurationsLeft().isEmpty());

        // The next round trip with the backend answering again leaves nothing held.
        rig.connect();
        EXPECT_EQ(rig.controller->status(), S::connected);
        rig.run(rig.controller->disconnect());
        EXPECT_EQ(rig.controller->status(), S::disconnected);
        EXPECT_EQ(backend.allocatedSessions(), QStringList());
        backend.disarm();
    }
}

} // namespace
} // namespace tovra::faults
