/*
 * Checks how an open session ends when it is declared invalid: the VPN is disconnected, the local
 * session cleared and the sign-in screen left as the sole route. The fixture signs in and opens
 * the boundary widget with a fake VPN; the tests then raise invalidation events and watch the
 * session generation, the navigator and the disconnect count. The fake's gate can hold the
 * disconnect, which opens a window for a new sign-in in the middle of the exit.
 */
#include "features/auth/presentation/authenticated_session_boundary.h"

#include "features/auth/data/backend_email_auth_service.h"
#include "features/auth/presentation/auth_screen.h"
#include "tests/features/auth/account_screens_fixture.h"

namespace tovra {
namespace {

class FakeVpn final : public VpnExitDisconnect {
public:
    // Raised before the gate, so a test can wait for 1 to know that the exit has begun and is
    // being held.
    int disconnects = 0;
    bool fail = false;
    FakeGate gate;

    // Passes the gate first and fails afterwards, so a failure arrives through the awaited task
    // like that of a real engine.
    QCoro::Task<Outcome> disconnectForExit() override
    {
        ++disconnects;
        co_await gate.pass();
        if (fail) {
            throw std::runtime_error("engine did not stop");
        }
        co_return Outcome{};
    }
};

class SessionBoundaryTest : public AccountScreensTest {
protected:
    // The base fixture comes first because signing in and opening routes build on it. The session
    // exists before the boundary does, so the boundary starts out over a signed-in account.
    void SetUp() override
    {
        AccountScreensTest::SetUp();
        signIn();
        open(new QWidget); // a route below the shell
        boundary = open(new AuthenticatedSessionBoundary(vpn, new QWidget));
    }
    // Reads the generation at the moment of the call, so it can be used again for a second sign-in
    // in the middle of a test.
    void signIn()
    {
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A"), QStringLiteral("R"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
    }
    bool onlySignInLeft() { return navigator->depth() == 1 && topAs<AuthScreen>() != nullptr; }

    // Shared with the boundary, which lets a test steer the fake and read its count while the
    // boundary uses it.
    std::shared_ptr<FakeVpn> vpn = std::make_shared<FakeVpn>();
    AuthenticatedSessionBoundary *boundary = nullptr;
};

TEST_F(SessionBoundaryTest, TwoEventsOfTheCurrentEpochEndTheSessionOnce)
{
    // Taken before the events, as ending the session raises it: one clear adds 1, two would add 2.
    const qint64 generation = AuthLocalSession::sessionGeneration();
    AuthLocalSession::notifyTerminalInvalidation();
    // Raised before the event loop has run, so both events are pending together and must lead to
    // one exit.
    AuthLocalSession::notifyTerminalInvalidation();
    ASSERT_TRUE(pumpUntil([&] { return onlySignInLeft(); }));
    // Leaves time for a second exit to show itself before the count is checked.
    pumpFor(5);
    EXPECT_EQ(vpn->disconnects, 1);
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1); // one clear
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));
    EXPECT_FALSE(navigator->maybePop());
    EXPECT_TRUE(onlySignInLeft());
}

TEST_F(SessionBoundaryTest, AnEventOfAnOlderEpochIsIgnored)
{
    // Raised by hand, because the event must carry an epoch one below that of the current login.
    AuthLocalSession::terminalInvalidationGenerations().raise(AuthLocalSession::loginEpoch() - 1);
    pumpFor(10);
    EXPECT_EQ(vpn->disconnects, 0);
    EXPECT_EQ(navigator->top(), boundary);
    EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));
}

TEST_F(SessionBoundaryTest, AFailedDisconnectStillSignsOut)
{
    vpn->fail = true;
    AuthLocalSession::notifyTerminalInvalidation();
    ASSERT_TRUE(pumpUntil([&] { return onlySignInLeft(); }));
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));
}

TEST_F(SessionBoundaryTest, ASignInDuringTheDisconnectKeepsTheNewSession)
{
    // Holds the exit between the start of the disconnect and the clearing of the session.
    vpn->gate.close();
    AuthLocalSession::notifyTerminalInvalidation();
    ASSERT_TRUE(pumpUntil([&] { return vpn->disconnects == 1; }));
    signIn();
    // Read after the new sign-in, so a clear by the resumed exit would show up as a changed value.
    const qint64 generation = AuthLocalSession::sessionGeneration();
    vpn->gate.open();
    pumpFor(10);
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation);
    EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));
    EXPECT_EQ(navigator->top(), boundary);
    // The exit must also finish its handling when it gives way to the new session.
    EXPECT_FALSE(boundary->isHandling());
}

TEST_F(SessionBoundaryTest, AResetPasswordWhileTheShellIsOpenReturnsToSignIn)
{
    // A password changed in recovery ends the session everywhere.
    backend.onJson("POST", "/api/auth/password-recovery/code/confirm", 200, R"({"success":true})");
    // Used without any screen, so the boundary can learn of the reset only through the session's
    // own signal.
    BackendEmailAuthService service;
    runSync(service.confirmPasswordRecovery(QStringLiteral("123456"), QStringLiteral("ann@example.com"),
                                            QStringLiteral("new-secret")));
    ASSERT_TRUE(pumpUntil([&] { return onlySignInLeft(); }));
    EXPECT_EQ(vpn->disconnects, 1);
    render(QStringLiteral("sign-in-after-invalidation"));
}

} // namespace
} // namespace tovra
