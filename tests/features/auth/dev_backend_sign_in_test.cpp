// The development backend that `scripts/run` starts, driven through the real
// authentication services: registration with the e-mail code from its log,
// sign-in, restore, a token refresh and sign-out.
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/data/backend_email_auth_service.h"

#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_device_identity.h"
#include "tests/support/dev_backend_process.h"
#include "tests/support/fake_platform.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// One sequence on a single backend process: the steps build on each other, as the verification
// code leads to the token, the token to the account, and the account to the session that is
// restored and refreshed.
TEST(DevBackendSignInTest, RegisterSignInRestoreRefreshAndSignOut)
{
    FakePlatform platform;
    DevBackendProcess backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    // The address is read after start has succeeded, and both services are built from it, so this
    // order has to stay.
    const BackendHttpClientOptions options{.baseUrl = backend.origin};
    BackendAuthService auth(options);
    BackendEmailAuthService email(options);

    // The demo account is expected to exist in the backend already, as nothing here registers it.
    runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));
    EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));
    EXPECT_TRUE(runSync(auth.logout()));
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));

    const EmailCodeDelivery delivery = runSync(email.requestEmailVerification(QStringLiteral("New.User@Example.com")));
    EXPECT_EQ(delivery.codeSent, true);
    QString code;
    // The code is nowhere in the HTTP reply, so it is captured from the backend's output. The
    // pattern has the address in lower case, although the request above used capitals.
    ASSERT_TRUE(backend.waitForLine(
        QRegularExpression(QStringLiteral("email-verification code for new\\.user@example\\.com: (\\d{6})")), code));
    const QString token = runSync(email.confirmEmailVerification(code, QStringLiteral("new.user@example.com")));
    runSync(auth.registerAccount(QStringLiteral("new.user@example.com"), token, QStringLiteral("a good password"),
                                 QStringLiteral("new_user")));
    runSync(auth.restoreSession());
    EXPECT_EQ(runSync(AuthLocalSession::getDisplayName()), QStringLiteral("new_user"));

    // A rejected access token is refreshed once and the call repeated.
    const QString before = runSync(AuthLocalSession::getAccessToken()).value_or(QString());
    // Put directly into protected storage, so that the client believes in the token and learns of
    // its rejection from the backend.
    platform.protectedStorage.entries.insert(QString::fromLatin1(AuthLocalSession::kAccessTokenKey),
                                             QStringLiteral("dev_access_expired"));
    runSync(auth.restoreSession());
    const QString after = runSync(AuthLocalSession::getAccessToken()).value_or(QString());
    EXPECT_FALSE(after.isEmpty());
    // The new token must differ from both the earlier one and the planted one: equality with
    // either would mean that no refresh took place.
    EXPECT_NE(after, before);
    EXPECT_NE(after, QStringLiteral("dev_access_expired"));

    EXPECT_TRUE(runSync(auth.logout()));
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));
}

} // namespace
} // namespace tovra
