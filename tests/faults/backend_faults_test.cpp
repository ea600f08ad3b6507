// Backend faults met by the whole client: a 5xx, a garbage body, no answer at
// all and a rejected token refresh, at sign-in, at the session check of a start
// and while signed in. The stored session outlives every fault but the backend
// ending it, and no failed call reaches a signed-in screen.

#include "features/auth/presentation/auth_form_widgets.h"
#include "tests/faults/app_on_faulty_backend.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

namespace tovra::faults {
namespace {

using BackendFaultsTest = AppOnFaultyBackend;

TEST_F(BackendFaultsTest, AFailedSignInShowsItsErrorStoresNothingAndTheRetrySignsIn)
{
    const FaultCase cases[] = {
        {"server error", {"POST", "/api/auth/login", "status", 503}},
        {"garbage body", {"POST", "/api/auth/login", "garbage"}},
        {"no answer", {"POST", "/api/auth/login", "hang"}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        openApp();
        ASSERT_TRUE(pumpUntil([&] { return screen("authScreen") != nullptr; }));
        QWidget *auth = screen("authScreen");
        auth->findChild<QLineEdit *>(QStringLiteral("auth-email"))->setText(QString::fromLatin1(kEmail));
        auth->findChild<QLineEdit *>(QStringLiteral("auth-password"))->setText(QString::fromLatin1(kPassword));
        auto *error = auth->findChild<AuthErrorBox *>(QStringLiteral("auth-login-error"));
        auto *signIn = auth->findChild<QAbstractButton *>(QStringLiteral("auth-sign-in"));
        ASSERT_TRUE(error && signIn);

        backend.arm(c.fault);
        signIn->click();
        ASSERT_TRUE(pumpUntil([&] { return !error->text().isEmpty(); })) << "the failure is shown";
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(screen("mainShellScreen"), nullptr);
        EXPECT_FALSE(signedIn());
        EXPECT_TRUE(platform.protectedStorage.entries.isEmpty());

        // The fault is spent: the same button signs in.
        ASSERT_TRUE(pumpUntil([&] { return signIn->isEnabled(); }));
        signIn->click();
        ASSERT_TRUE(pumpUntil([&] { return screen("mainShellScreen") != nullptr; }));
        EXPECT_TRUE(signedIn());

        closeApp();
        runSync(AuthLocalSession::clear());
    }
}

TEST_F(BackendFaultsTest, TheSessionCheckAtStartKeepsTheSessionUnlessTheBackendEndsIt)
{
    struct StartCase {
        const char *name;
        bool accessExpired;
        BackendFault fault;
        bool sessionKept;
    };
    const StartCase cases[] = {
        {"profile: server error", false, {"GET", "/api/auth/me", "status", 502}, true},
        {"profile: garbage body", false, {"GET", "/api/auth/me", "garbage"}, true},
        {"profile: no answer", false, {"GET", "/api/auth/me", "hang"}, true},
        {"refresh: server error", true, {"POST", "/api/auth/refresh", "status", 500}, true},
        {"refresh: garbage body", true, {"POST", "/api/auth/refresh", "garbage"}, true},
        {"refresh: no answer", true, {"POST", "/api/auth/refresh", "hang"}, true},
        {"refresh: rejected", true, {"POST", "/api/auth/refresh", "status", 401}, false},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        signInEarlier();
        if (c.accessExpired) {
            expireAccessToken();
        }
        backend.arm(c.fault);
        const int refreshesBefore = backend.hits(QStringLiteral("POST /api/auth/refresh"));
        openApp();
        ASSERT_TRUE(pumpUntil([&] { return routed(); }));
        if (c.sessionKept) {
            EXPECT_NE(screen("mainShellScreen"), nullptr) << "a backend fault opens the shell on the stored session";
            EXPECT_EQ(screen("authScreen"), nullptr);
        } else {
            EXPECT_NE(screen("authScreen"), nullptr) << "an ended session goes to sign-in";
            EXPECT_EQ(screen("mainShellScreen"), nullptr);
        }
        if (c.accessExpired) {
            EXPECT_GE(backend.hits(QStringLiteral("POST /api/auth/refresh")), refreshesBefore + 1);
        }
        // Later calls of the shell (with the fault spent) neither lose nor revive it.
        pumpFor(100, &clock);
        EXPECT_EQ(signedIn(), c.sessionKept);
        EXPECT_EQ(screen("authScreen") != nullptr, !c.sessionKept);

        closeApp();
        backend.disarm();
        runSync(AuthLocalSession::clear());
    }
}

// Signed in and idle, the shell's own polling meets a refresh the backend rejects:
// the session ends and every route gives way to sign-in.
TEST_F(BackendFaultsTest, ARefreshRejectedWhileSignedInEndsAtTheSignInScreen)
{
    signInEarlier();
    openApp();
    ASSERT_TRUE(pumpUntil([&] { return screen("mainShellScreen") != nullptr; }));
    pumpFor(20, &clock);
    ASSERT_TRUE(signedIn());

    expireAccessToken();
    backend.arm({"POST", "/api/auth/refresh", "status", 401, 100});
    ASSERT_TRUE(pumpUntil([&] { return screen("authScreen") != nullptr; }))
        << "the polling met the rejected refresh and the session ended";
    EXPECT_TRUE(pumpUntil([&] { return screen("mainShellScreen") == nullptr; }));
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(platform.protectedStorage.entries.isEmpty());
}

// The backend made the account and the answer was lost: the form says so and offers
// its button again, which sends the same registration (the e-mail already proved by
// its code) and signs in to the account made, asking for no second code.
TEST_F(BackendFaultsTest, ARegistrationWhoseAnswerWasLostIsSentAgainAsItWas)
{
    const QString email = QStringLiteral("new-user@tovra.test");
    openApp();
    ASSERT_TRUE(pumpUntil([&] { return screen("authScreen") != nullptr; }));
    screen("authScreen")->findChild<QAbstractButton *>(QStringLiteral("auth-create-account"))->click();
    ASSERT_TRUE(pumpUntil([&] { return screen("registrationScreen") != nullptr; }));
    QWidget *form = screen("registrationScreen");
    const auto field = [&](const char *name) { return form->findChild<QLineEdit *>(QString::fromLatin1(name)); };
    field("registration-email")->setText(email);
    field("registration-login")->setText(QStringLiteral("newbie"));
    field("registration-password")->setText(QStringLiteral("new-password-1"));
    field("registration-repeat-password")->setText(QStringLiteral("new-password-1"));
    form->findChild<QCheckBox *>(QStringLiteral("registration-terms"))->click();
    auto *submit = form->findChild<QAbstractButton *>(QStringLiteral("registration-submit"));
    auto *error = form->findChild<AuthErrorBox *>(QStringLiteral("registrationError"));
    ASSERT_TRUE(submit && error);

    backend.arm({"POST", "/api/auth/register", "acted-cut", 503, 2});
    submit->click();
    ASSERT_TRUE(pumpUntil([&] { return screen("emailCodeEntryScreen") != nullptr; }));
    QString code;
    ASSERT_TRUE(backend.waitForLine(QRegularExpression(QStringLiteral("email-verification code for ")
                                                       + QRegularExpression::escape(email) + QStringLiteral(": (\\d{6})")),
                                    code));
    QLineEdit *codeField = screen("emailCodeEntryScreen")->findChild<QLineEdit *>(QStringLiteral("email-code"));
    codeField->setText(code);
    QTest::keyClick(codeField, Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return !error->text().isEmpty() && submit->isEnabled(); })) << "the failure is shown";
    EXPECT_EQ(screen("mainShellScreen"), nullptr);
    EXPECT_EQ(backend.acted(QStringLiteral("POST /api/auth/register")), 1) << "the backend made the account";
    backend.disarm();

    submit->click();
    ASSERT_TRUE(pumpUntil([&] { return screen("mainShellScreen") != nullptr; }))
        << "the same registration signs in to the account made; error: " << error->text().toStdString();
    EXPECT_TRUE(signedIn());
    EXPECT_EQ(backend.acted(QStringLiteral("POST /api/auth/register")), 1);
    EXPECT_EQ(backend.hits(QStringLiteral("POST /api/auth/email-verification/request")), 1) << "no second code";
}

} // namespace
} // namespace tovra::faults
