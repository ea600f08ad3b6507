// The backend's VPN calls failing under the whole connection path: refused, garbled,
// unanswered, or carried out with their answer lost on the way back. Whatever the
// client is told, the backend is asked at the end of each case what it still holds,
// and it holds nothing; the next connect works.

#include "tests/faults/connection_rig.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

namespace tovra::faults {
namespace {

class VpnSessionFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(backend.start(error)) << error.toStdString();
    }
    // Lets the owed releases' retries (every 5 s) run with the fault spent.
    bool nothingHeldOnceSettled(ConnectionRig &rig)
    {
        return rig.pumpUntil([&] { return backend.allocatedSessions().isEmpty(); }, 200, Milliseconds(250));
    }

    FaultyDevBackend backend;
};

TEST_F(VpnSessionFaults, AFailedConnectLeavesNoSessionAllocated)
{
    const FaultCase cases[] = {
        {"server error", {"POST", "/api/vpn/connect", "status", 503}},
        {"refused", {"POST", "/api/vpn/connect", "status", 409}},
        {"garbage body", {"POST", "/api/vpn/connect", "garbage"}},
        {"no answer", {"POST", "/api/vpn/connect", "hang"}},
        {"answer with a byte changed", {"POST", "/api/vpn/connect", "tamper"}},
        {"provisioned, connection cut, and cut again when sent once more", {"POST", "/api/vpn/connect", "acted-cut", 0, 2}},
        {"provisioned, the answer never comes", {"POST", "/api/vpn/connect", "acted-hang"}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessWideStateGuard guard;
        ConnectionRig rig(backend);
        backend.arm(c.fault);
        rig.connect();
        if (rig.controller->status() == S::connected) {
            // A changed byte the reply's readers cannot tell (inside a key): a working tunnel.
            EXPECT_STREQ(c.fault.fault, "tamper");
            rig.run(rig.controller->disconnect());
        }
        backend.disarm();
        EXPECT_TRUE(nothingHeldOnceSettled(rig)) << backend.allocatedSessions().join(QStringLiteral(", ")).toStdString();
        EXPECT_FALSE(rig.anyEngineAlive());
        EXPECT_TRUE(rig.configurationsLeft().isEmpty());

        rig.connect();
        EXPECT_EQ(rig.controller->status(), S::connected) << rig.controller->state().errorCode.value_or(QString()).toStdString();
        EXPECT_EQ(backend.allocatedSessions().size(), 1);
        rig.run(rig.controller->disconnect());
        EXPECT_EQ(rig.controller->status(), S::disconnected);
        EXPECT_EQ(backend.allocatedSessions(), QStringList());
    }
}

// The connection is cut once after the backend provisioned: the network layer sends
// the request again with the same idempotency key, and the one allocation it names
// is the one the client goes on to use and release.
TEST_F(VpnSessionFaults, AConnectSentAgainAfterACutAnswerHoldsOneSession)
{
    ProcessWideStateGuard guard;
    ConnectionRig rig(backend);
    backend.arm({"POST", "/api/vpn/connect", "acted-cut"});
    rig.connect();
    ASSERT_EQ(rig.controller->status(), S::connected) << rig.controller->state().errorCode.value_or(QString()).toStdString();
    EXPECT_EQ(backend.hits(QStringLiteral("POST /api/vpn/connect")), 2);
    EXPECT_EQ(backend.allocatedSessions().size(), 1);
    rig.run(rig.controller->disconnect());
    EXPECT_EQ(rig.controller->status(), S::disconnected);
    EXPECT_EQ(backend.allocatedSessions(), QStringList());
}

// The user's repeat of a connect whose answer was lost, the network layer's resend
// too: the session the lost answer named is released, not kept beside the new one,
// and the repeat connects holding one session.
TEST_F(VpnSessionFaults, AConnectRepeatedAtOnceAfterALostAnswerHoldsOneSession)
{
    ProcessWideStateGuard guard;
    ConnectionRig rig(backend);
    backend.arm({"POST", "/api/vpn/connect", "acted-cut", 0, 2});
    rig.connect();
    EXPECT_NE(rig.controller->status(), S::connected);
    EXPECT_EQ(backend.acted(QStringLiteral("POST /api/vpn/connect")), 1);
    backend.disarm();

    rig.connect();
    ASSERT_EQ(rig.controller->status(), S::connected) << rig.controller->state().errorCode.value_or(QString()).toStdString();
    EXPECT_EQ(backend.allocatedSessions().size(), 1) << backend.allocatedSessions().join(QStringLiteral(", ")).toStdString();
    rig.run(rig.controller->disconnect());
    EXPECT_EQ(backend.allocatedSessions(), QStringList());
}

// A backend outage of more than a minute after a WireGuard connect whose answer was
// lost (the release of the session it may hold names no session id): the connects of
// the first minute fail, then one goes on with a new session, and the session the
// lost answer left is released in the background once the backend is back and the
// new one has ended (its release could have freed the new one too).
TEST_F(VpnSessionFaults, AnOutageOfMoreThanAMinuteLeavesNoSessionAllocated)
{
    ProcessWideStateGuard guard;
    ConnectionRig rig(backend);
    const auto connectWire = [&rig] {
        rig.run(rig.controller->connect({QStringLiteral("1.1.1.1")}, QStringLiteral("WIREGUARD")));
    };
    backend.arm({"POST", "/api/vpn/connect", "acted-cut", 0, 2});
    backend.arm({"POST", "/api/vpn/disconnect", "status", 503, 1000});
    connectWire();
    EXPECT_NE(rig.controller->status(), S::connected);
    ASSERT_EQ(backend.allocatedSessions().size(), 1);

    connectWire();
    EXPECT_NE(rig.controller->status(), S::connected) << "the owed release holds connects back for a minute";
    rig.pumpUntil([] { return false; }, 70, Milliseconds(1000));
    connectWire();
    ASSERT_EQ(rig.controller->status(), S::connected) << rig.controller->state().errorCode.value_or(QString()).toStdString();
    EXPECT_EQ(backend.allocatedSessions().size(), 2);

    backend.disarm();
    rig.run(rig.controller->disconnect());
    EXPECT_EQ(rig.controller->status(), S::disconnected);
    EXPECT_TRUE(rig.pumpUntil([&] { return backend.allocatedSessions().isEmpty(); }, 800, Milliseconds(500)))
        << backend.allocatedSessions().join(QStringLiteral(", ")).toStdString();
}

} // namespace
} // namespace tovra::faults
