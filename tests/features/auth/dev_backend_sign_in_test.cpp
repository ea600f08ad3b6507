// The development backend that `scripts/run` starts, driven through the real
// authentication services: registration with the e-mail code from its log,
// sign-in, restore, a token refresh and sign-out.
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/data/backend_email_auth_service.h"

#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_device_identity.h"
#include "tests/support/fake_platform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tovra {
namespace {

class DevBackendProcess {
public:
    bool start(QString &error)
    {
        const QString binary = QDir(qEnvironmentVariable("TOVRA_TEST_BINARY_DIR")).filePath(QStringLiteral("tovra_dev_backend"));
        if (!QFileInfo(binary).isExecutable()) {
            error = QStringLiteral("not built: ") + binary;
            return false;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOVRA_DEV_DEMO_PASSWORD"), QStringLiteral("demo-password-1"));
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(binary, {QStringLiteral("--port"), QStringLiteral("0")});
        const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
        const bool ok = waitForLine(listening, origin);
        if (!ok) {
            error = QStringLiteral("did not start: ") + QString::fromUtf8(_output);
        }
        return ok;
    }
    // Waits for a line of the log; the cap only keeps a broken run from hanging.
    bool waitForLine(const QRegularExpression &pattern, QString &captured)
    {
        QElapsedTimer cap;
        cap.start();
        while (cap.elapsed() < 10000) {
            const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(_output));
            if (match.hasMatch()) {
                captured = match.captured(1);
                return true;
            }
            if (!_process.waitForReadyRead(200) && _process.state() == QProcess::NotRunning) {
                return false;
            }
            _output += _process.readAll();
        }
        return false;
    }
    ~DevBackendProcess()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }

    QString origin;

private:
    QProcess _process;
    QByteArray _output;
};

TEST(DevBackendSignInTest, RegisterSignInRestoreRefreshAndSignOut)
{
    FakePlatform platform;
    DevBackendProcess backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    const BackendHttpClientOptions options{.baseUrl = backend.origin};
    BackendAuthService auth(options);
    BackendEmailAuthService email(options);

    runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));
    EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));
    EXPECT_TRUE(runSync(auth.logout()));
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));

    const EmailCodeDelivery delivery = runSync(email.requestEmailVerification(QStringLiteral("New.User@Example.com")));
    EXPECT_EQ(delivery.codeSent, true);
    QString code;
    ASSERT_TRUE(backend.waitForLine(
        QRegularExpression(QStringLiteral("email-verification code for new\\.user@example\\.com: (\\d{6})")), code));
    const QString token = runSync(email.confirmEmailVerification(code, QStringLiteral("new.user@example.com")));
    runSync(auth.registerAccount(QStringLiteral("new.user@example.com"), token, QStringLiteral("a good password"),
                                 QStringLiteral("new_user")));
    runSync(auth.restoreSession());
    EXPECT_EQ(runSync(AuthLocalSession::getDisplayName()), QStringLiteral("new_user"));

    // A rejected access token is refreshed once and the call repeated.
    const QString before = runSync(AuthLocalSession::getAccessToken()).value_or(QString());
    platform.protectedStorage.entries.insert(QString::fromLatin1(AuthLocalSession::kAccessTokenKey),
                                             QStringLiteral("dev_access_expired"));
    runSync(auth.restoreSession());
    const QString after = runSync(AuthLocalSession::getAccessToken()).value_or(QString());
    EXPECT_FALSE(after.isEmpty());
    EXPECT_NE(after, before);
    EXPECT_NE(after, QStringLiteral("dev_access_expired"));

    EXPECT_TRUE(runSync(auth.logout()));
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));
}

} // namespace
} // namespace tovra
