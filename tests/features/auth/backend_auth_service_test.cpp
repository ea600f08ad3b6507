/*
 * Runs the sign-in and e-mail code services against a fake backend on in-memory settings and
 * protected storage, and checks the requests sent, the errors raised and the session left behind.
 * A test sets a canned reply for a route, runs the coroutine with runSync or backendError, then
 * reads the recorded request and the stored state. Races are staged by holding a reply: start the
 * call, wait for its request to arrive, change the session, release. The session is process-wide
 * state shared by both services and the tests, so the fixture resets it after a test.
 */
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/data/backend_email_auth_service.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_device_identity.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// The device's installationId is one the client would not make up itself, so a test can tell the
// id adopted from the reply from the local one that was sent.
const char *const kLoginReply = R"({"accessToken":"A1","refreshToken":"R1",
    "user":{"id":"u1","email":"ann@example.com","username":"ann"},
    "device":{"id":"d1","installationId":"srv-inst-1"}})";

// Runs the task to its end and hands back the exception for inspection. A task that succeeds
// records a test failure and yields status -1 with NO_ERROR, so the caller's comparisons still
// have a value to work on. An exception of another type passes through and fails the test by
// itself.
template<typename T>
BackendApiException backendError(QCoro::Task<T> task)
{
    try {
        runSync(std::move(task));
    } catch (const BackendApiException &error) {
        return error;
    }
    ADD_FAILURE() << "expected a BackendApiException";
    return BackendApiException(-1, QStringLiteral("NO_ERROR"), QString());
}

// Members are built in the order they are declared: options takes its address from backend, and
// both services take options, so backend has to stay above them.
class AuthServiceTest : public ::testing::Test {
protected:
    // The manual scheduler is installed before the listener is added. Notifications that go
    // through it wait until a test runs the due work, which deliveredInvalidations does.
    void SetUp() override
    {
        Scheduler::setInstance(&scheduler);
        AuthLocalSession::terminalInvalidationGenerations().listen(
            &listener, [this](qint64 epoch) { invalidations.push_back(epoch); });
    }
    // gtest calls this before the fixture's members are destroyed, so the reset happens while the
    // scheduler, the listener and the fakes still exist.
    void TearDown() override { ProcessWideStateGuard::resetAll(); }

    bool signedIn() { return runSync(AuthLocalSession::isAuthorized()); }
    // Stores a session without any request to the backend. A0 and R0 differ from the A1 and R1 of
    // kLoginReply, so an expected "Bearer A0" proves that the stored token was used. The current
    // generation is passed so that the write counts as belonging to the session as it stands now.
    void signInDirectly()
    {
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A0"), QStringLiteral("R0"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
    }
    // The list grows from SetUp onwards and is not emptied between calls, so the result covers the
    // whole test up to this point.
    std::vector<qint64> deliveredInvalidations()
    {
        scheduler.runDue();
        return invalidations;
    }
    // A missing key reads as an empty string, so comparing with a non-empty value also proves that
    // the key is there.
    QString setting(const char *key) { return platform.settings.getString(QString::fromLatin1(key)).value_or(QString()); }

    FakePlatform platform;
    FakeBackend backend;
    ManualScheduler scheduler;
    QObject listener;
    std::vector<qint64> invalidations;
    BackendHttpClientOptions options{.baseUrl = backend.origin()};
    BackendAuthService auth{options};
    BackendEmailAuthService email{options};
};

// The address goes out trimmed and in lower case, while the password keeps its spaces because they
// may be part of it.
TEST_F(AuthServiceTest, SignInSendsTheDeviceAndStoresTheSession)
{
    backend.onJson("POST", "/api/auth/login", 200, kLoginReply);
    // Read before the call, since a successful sign-in moves the generation on by exactly one.
    const qint64 generation = AuthLocalSession::sessionGeneration();

    runSync(auth.login(QStringLiteral("  Ann@Example.com "), QStringLiteral(" pass word ")));

    const FakeRequest request = backend.lastRequest();
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_TRUE(request.hasHeader("Idempotency-Key"));
    // By now the reply has been processed, so this identity already carries srv-inst-1. The
    // request was built earlier with the local id, which is why that one field is taken from the
    // request below.
    const BackendDeviceIdentity device = runSync(BackendDeviceIdentity::loadForAccount(QStringLiteral("ann@example.com")));
    Json expected = Json::object();
    expected["email"] = "ann@example.com";
    expected["password"] = " pass word ";
    expected["device"] = device.toJson();
    expected["device"]["installationId"] = request.json()["device"]["installationId"]; // the local id at the time
    // The comparison is on text, so the order of the fields counts too. ordered_json dumps them in
    // the order they were added: email, password, device.
    EXPECT_EQ(request.body.toStdString(), expected.dump());
    EXPECT_NE(request.json()["device"]["installationId"], "srv-inst-1");

    EXPECT_TRUE(signedIn());
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1);
    EXPECT_EQ(setting("backend_current_device_id"), QStringLiteral("d1"));
    EXPECT_EQ(setting("current_user_identifier"), QStringLiteral("ann@example.com"));
    EXPECT_EQ(setting("display_name"), QStringLiteral("ann"));
    // The id the backend answered with has replaced the local one and will be sent from now on.
    EXPECT_EQ(setting("backend_installation_id"), QStringLiteral("srv-inst-1"));
    EXPECT_EQ(runSync(AuthLocalSession::getAccessToken()), QStringLiteral("A1"));
}

TEST_F(AuthServiceTest, RegistrationSendsItsFieldsInOrder)
{
    backend.onJson("POST", "/api/auth/register", 200, kLoginReply);
    runSync(auth.registerAccount(QStringLiteral(" Ann@Example.com"), QStringLiteral(" evt-1 "), QStringLiteral("secret-pass"),
                                 QStringLiteral("  ann_1 ")));
    // The second registration has no verification token, to show how an absent value is sent.
    runSync(auth.registerAccount(QStringLiteral("bob@example.com"), std::nullopt, QStringLiteral("secret-pass"),
                                 QStringLiteral("bob")));

    const QList<FakeRequest> requests = backend.requestsTo("POST", "/api/auth/register");
    ASSERT_EQ(requests.size(), 2);
    std::vector<std::string> keys;
    // items() refers to the object it is called on, so the parsed body needs a name that lives as
    // long as the loop.
    const Json first = requests[0].json();
    for (const auto &[key, value] : first.items()) {
        keys.push_back(key);
    }
    // Comparing the full list checks the order and also that no further field was sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "username", "emailVerificationToken", "password", "device"}));
    EXPECT_EQ(requests[0].json()["email"], "ann@example.com");
    EXPECT_EQ(requests[0].json()["username"], "ann_1");
    // The token is passed on with its spaces, unlike the e-mail and the username, which are
    // trimmed.
    EXPECT_EQ(requests[0].json()["emailVerificationToken"], " evt-1 ");
    // Without a token the field is left out altogether instead of being sent as null or as an
    // empty string.
    EXPECT_FALSE(requests[1].json().contains("emailVerificationToken"));
}

TEST_F(AuthServiceTest, AnIncompleteSignInReplyStoresNothing)
{
    struct Case {
        const char *reply;
        const char *message;
    };
    // All required fields are present and valid here, so the nesting of 100000 arrays is the one
    // reason for a refusal. The string must outlive the table below, which keeps a pointer into
    // it.
    const std::string deepReply = R"({"accessToken":"A1","refreshToken":"R1","user":{"id":"u1","email":"a@b.c"},)"
                                  R"("device":{"id":"d1"},"extra":)"
                                  + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Apart from the deep reply, each row breaks one field, and the message names the field that
    // was missed. A value of the wrong kind counts as missing: "user":"u1" gives "Missing object
    // field: user".
    const Case cases[] = {
        {R"({"refreshToken":"R1","user":{"id":"u1","email":"a@b.c"},"device":{"id":"d1"}})", "Missing string field: accessToken"},
        {R"({"accessToken":"A1","refreshToken":"R1","user":"u1","device":{"id":"d1"}})", "Missing object field: user"},
        {R"({"accessToken":"A1","refreshToken":"R1","user":{"id":"u1","email":"a@b.c"}})", "Missing object field: device"},
        {R"({"accessToken":"A1","refreshToken":"R1","user":{"id":"u1"},"device":{"id":"d1"}})", "Missing string field: email"},
        {R"({"accessToken":"A1","refreshToken":"R1","user":{"id":"u1","email":"a@b.c"},"device":{}})", "Missing string field: id"},
        // Refused as a whole before the reply is copied, which would overflow the stack.
        {deepReply.c_str(), "Missing string field: accessToken"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        backend.onJson("POST", "/api/auth/login", 200, QByteArray(c.reply));
        const qint64 generation = AuthLocalSession::sessionGeneration();
        const BackendApiException error = backendError(auth.login(QStringLiteral("a@b.c"), QStringLiteral("password1")));
        EXPECT_EQ(error.code(), QStringLiteral("INVALID_AUTH_RESPONSE"));
        // The HTTP reply was a 200. Status 0 marks an error found while reading the reply, not one
        // sent by the backend.
        EXPECT_EQ(error.statusCode(), 0);
        EXPECT_EQ(error.message(), QString::fromLatin1(c.message));
        // The reply has to be checked in full before anything is written: an unchanged generation,
        // empty protected storage and no is_authorized key together rule out a half-stored
        // session.
        EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation);
        EXPECT_TRUE(platform.protectedStorage.entries.isEmpty());
        EXPECT_FALSE(platform.settings.contains(QStringLiteral("is_authorized")));
    }
}

// The reply belongs to a session state that ended while the request was out. Storing its tokens
// would sign the user in again right after the sign-out.
TEST_F(AuthServiceTest, ASignInThatRacesASignOutIsDropped)
{
    backend.onJson("POST", "/api/auth/login", 200, kLoginReply);
    HeldReply held = backend.holdNext("POST", "/api/auth/login");
    // A QCoro task starts running when it is called, so the request goes out here, before the task
    // is awaited.
    QCoro::Task<BackendAuthResult> login = auth.login(QStringLiteral("ann@example.com"), QStringLiteral("password1"));
    ASSERT_TRUE(held.waitForArrival());
    // The sign-out has to fall between the arrival of the request and the release of its reply;
    // earlier or later there would be no race.
    runSync(AuthLocalSession::clear());
    held.release();

    EXPECT_EQ(backendError(std::move(login)).code(), QStringLiteral("AUTH_SESSION_CHANGED"));
    EXPECT_FALSE(signedIn());
    EXPECT_TRUE(platform.protectedStorage.entries.isEmpty());
}

TEST_F(AuthServiceTest, RestoreNeedsAStoredSessionAndUpdatesTheProfile)
{
    const qint64 generation = AuthLocalSession::sessionGeneration();
    BackendApiException missing = backendError(auth.restoreSession());
    EXPECT_EQ(missing.statusCode(), 401);
    EXPECT_EQ(missing.code(), QStringLiteral("AUTH_SESSION_REQUIRED"));
    EXPECT_EQ(missing.message(), QStringLiteral("Backend session is missing"));
    // The missing session is noticed locally, before any request is made.
    EXPECT_TRUE(backend.requests().isEmpty());
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation) << "nothing cleared";

    signInDirectly();
    // Both the address and the username differ from those signInDirectly stored, so the settings
    // can match only if the reply was written to them.
    backend.onJson("GET", "/api/auth/me", 200, R"({"user":{"id":"u1","email":"new@example.com","username":"Nova"}})");
    runSync(auth.restoreSession());
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer A0");
    EXPECT_EQ(setting("display_name"), QStringLiteral("Nova"));
    EXPECT_EQ(setting("current_user_identifier"), QStringLiteral("new@example.com"));
    EXPECT_TRUE(signedIn());
}

// A 401 on the profile call leads to a token refresh, so that route needs a refusal as well. Once
// both are refused the session cannot be saved: it is cleared and its end is announced once.
TEST_F(AuthServiceTest, ARestoreRefusedByTheBackendClearsTheSession)
{
    signInDirectly();
    backend.onJson("GET", "/api/auth/me", 401, R"({"code":"UNAUTHORIZED"})");
    backend.onJson("POST", "/api/auth/refresh", 401, R"({"code":"REFRESH_INVALID"})");
    const BackendApiException error = backendError(auth.restoreSession());
    EXPECT_EQ(error.statusCode(), 401);
    EXPECT_EQ(error.code(), QStringLiteral("AUTH_SESSION_EXPIRED"));
    EXPECT_FALSE(signedIn());
    EXPECT_EQ(deliveredInvalidations().size(), 1u);
}

// The device id is removed while the reply is held, so restoreSession passes its first checks and
// finds the gap only after the backend has answered.
TEST_F(AuthServiceTest, ARestoreWhoseDeviceVanishedClearsTheSession)
{
    signInDirectly();
    backend.onJson("GET", "/api/auth/me", 200, R"({"user":{"id":"u1","email":"ann@example.com"}})");
    HeldReply held = backend.holdNext("GET", "/api/auth/me");
    QCoro::Task<BackendAuthResult> restore = auth.restoreSession();
    ASSERT_TRUE(held.waitForArrival());
    platform.settings.remove(QStringLiteral("backend_current_device_id"));
    // Taken after the removal and before the release, so that the step of one checked below comes
    // from the clear alone.
    const qint64 generation = AuthLocalSession::sessionGeneration();
    held.release();

    const BackendApiException error = backendError(std::move(restore));
    EXPECT_EQ(error.code(), QStringLiteral("AUTH_DEVICE_REQUIRED"));
    EXPECT_EQ(error.message(), QStringLiteral("Authorized device is missing"));
    EXPECT_EQ(error.statusCode(), 401);
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1);
    EXPECT_TRUE(platform.protectedStorage.entries.isEmpty());
}

// A broken connection or a server error says nothing about whether the tokens are still valid, so
// the user stays signed in. The empty object carries no error code, and the code is then made from
// the status: 500 becomes HTTP_500.
TEST_F(AuthServiceTest, ARestoreThatCannotReachTheBackendKeepsTheSession)
{
    signInDirectly();
    backend.on("GET", "/api/auth/me", FakeReply::connectionReset());
    EXPECT_EQ(backendError(auth.restoreSession()).code(), QStringLiteral("NETWORK_ERROR"));
    backend.onJson("GET", "/api/auth/me", 500, R"({})");
    EXPECT_EQ(backendError(auth.restoreSession()).code(), QStringLiteral("HTTP_500"));
    EXPECT_TRUE(signedIn());
}

// logout returns whether the backend accepted the call, but the local session goes either way, so
// a failing server cannot keep the user signed in.
TEST_F(AuthServiceTest, SignOutClearsTheSessionWhateverTheBackendSays)
{
    struct Case {
        int status;
        bool accepted;
    };
    for (const Case c : {Case{200, true}, Case{500, false}}) {
        SCOPED_TRACE(c.status);
        // Needed on each pass, because the previous one ended signed out.
        signInDirectly();
        backend.onJson("POST", "/api/auth/logout", c.status, R"({})");
        EXPECT_EQ(runSync(auth.logout()), c.accepted);
        EXPECT_FALSE(signedIn());
        const FakeRequest request = backend.lastRequest();
        // The token still reaches the backend, so it has to be read before the local session is
        // cleared.
        EXPECT_EQ(request.header("Authorization"), "Bearer A0");
        EXPECT_TRUE(request.body.isEmpty());
        EXPECT_FALSE(request.hasHeader("Content-Type"));
        EXPECT_TRUE(request.hasHeader("Idempotency-Key"));
    }
}

// ---- e-mail codes ----

TEST_F(AuthServiceTest, CodeDeliveryReadsOnlyWellFormedValues)
{
    // Codes that cannot be read turn into an empty optional or a default delay; a malformed reply
    // here is no error.
    struct Case {
        const char *reply;
        std::optional<bool> codeSent;
        qint64 retrySeconds;
    };
    // Whole numbers from 0 to 86400 are taken as they are, and everything else falls back to 300
    // seconds: 86400 is kept, 86401 gives 300. The last large number does not fit a signed 64-bit
    // integer and must not wrap round to a negative delay. codeSent counts only as a JSON boolean,
    // so the string "true" leaves it empty.
    const Case cases[] = {
        {R"({"codeSent":true,"retryAfterSeconds":60})", true, 60},
        {R"({"codeSent":false,"retryAfterSeconds":0})", false, 0},
        {R"({"codeSent":"true","retryAfterSeconds":86400})", std::nullopt, 86400},
        {R"({"retryAfterSeconds":86401})", std::nullopt, 300},
        {R"({"retryAfterSeconds":-1})", std::nullopt, 300},
        {R"({"retryAfterSeconds":30.5})", std::nullopt, 300},
        {R"({"retryAfterSeconds":"60"})", std::nullopt, 300},
        {R"({"retryAfterSeconds":18446744073709551615})", std::nullopt, 300},
        {R"({})", std::nullopt, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        const EmailCodeDelivery delivery = EmailCodeDelivery::fromJson(Json::parse(c.reply));
        EXPECT_EQ(delivery.codeSent, c.codeSent);
        // The reply counts in seconds and the client in milliseconds, so 60 becomes 60000.
        EXPECT_EQ(delivery.retryAfter, Milliseconds(c.retrySeconds * 1000));
    }
}

TEST_F(AuthServiceTest, CodeCallsSendTheNormalisedEmail)
{
    backend.onJson("POST", "/api/auth/email-verification/request", 200, R"({"codeSent":true,"retryAfterSeconds":45})");
    backend.onJson("POST", "/api/auth/password-recovery/code/request", 200, R"({"retryAfterSeconds":5})");

    const EmailCodeDelivery delivery = runSync(email.requestEmailVerification(QStringLiteral(" Ann@Example.com ")));
    EXPECT_EQ(delivery.retryAfter, Milliseconds(45000));
    runSync(email.requestPasswordRecovery(QStringLiteral("Ann@Example.com")));

    // Both recorded requests must have the same body, although the two addresses were typed
    // differently. Neither carries a token, since these calls are meant to work while signed out.
    for (const FakeRequest &request : backend.requests()) {
        EXPECT_EQ(request.body, R"({"email":"ann@example.com"})");
        EXPECT_FALSE(request.hasHeader("Authorization"));
    }
}

TEST_F(AuthServiceTest, ACodeConfirmationNeedsSuccessAndAToken)
{
    struct Case {
        const char *reply;
        const char *token; // nullptr: INVALID_EMAIL_AUTH_RESPONSE
    };
    // success must be the JSON value true and the token a string that is not blank. An accepted
    // token is returned with its spaces, so " evt-9 " comes back unchanged.
    const Case cases[] = {
        {R"({"success":true,"emailVerificationToken":" evt-9 "})", " evt-9 "},
        {R"({"success":"true","emailVerificationToken":"evt"})", nullptr},
        {R"({"success":false,"emailVerificationToken":"evt"})", nullptr},
        {R"({"success":true,"emailVerificationToken":"  "})", nullptr},
        {R"({"success":true,"emailVerificationToken":5})", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        backend.onJson("POST", "/api/auth/email-verification/confirm", 200, QByteArray(c.reply));
        if (c.token) {
            EXPECT_EQ(runSync(email.confirmEmailVerification(QStringLiteral("012345"), QStringLiteral("A@b.co"))),
                      QString::fromLatin1(c.token));
            // The code travels as a string, which keeps the leading zero of 012345. The body puts
            // the e-mail first, although the method takes the code first.
            EXPECT_EQ(backend.lastRequest().body, R"({"email":"a@b.co","code":"012345"})");
        } else {
            const BackendApiException error =
                backendError(email.confirmEmailVerification(QStringLiteral("012345"), QStringLiteral("a@b.co")));
            EXPECT_EQ(error.code(), QStringLiteral("INVALID_EMAIL_AUTH_RESPONSE"));
            EXPECT_EQ(error.statusCode(), 0);
            EXPECT_TRUE(error.message().isEmpty());
        }
    }
}

TEST_F(AuthServiceTest, ANewPasswordEndsTheLocalSession)
{
    signInDirectly();
    // Read while the session is still there, because the notification carries the epoch of the
    // login that ended.
    const qint64 epoch = AuthLocalSession::loginEpoch();
    backend.onJson("POST", "/api/auth/password-recovery/code/confirm", 200, R"({"success":true})");

    runSync(email.confirmPasswordRecovery(QStringLiteral("123456"), QStringLiteral(" Ann@Example.com"),
                                          QStringLiteral("new password")));
    EXPECT_EQ(backend.lastRequest().body, R"({"email":"ann@example.com","code":"123456","newPassword":"new password"})");
    EXPECT_FALSE(signedIn());
    EXPECT_EQ(deliveredInvalidations(), std::vector<qint64>{epoch});
}

// Covers three outcomes in turn on one fixture: a session that appears during the request, a local
// clear that fails, and a refusal by the backend.
TEST_F(AuthServiceTest, APasswordResetReportsWhatItCouldNotFinish)
{
    backend.onJson("POST", "/api/auth/password-recovery/code/confirm", 200, R"({"success":true})");

    // The session changed while the request was out: the password did change, so the call
    // succeeds, and the session that took over is left to the session boundary.
    HeldReply held = backend.holdNext("POST", "/api/auth/password-recovery/code/confirm");
    QCoro::Task<void> reset = email.confirmPasswordRecovery(QStringLiteral("123456"), QStringLiteral("a@b.co"),
                                                            QStringLiteral("new password"));
    ASSERT_TRUE(held.waitForArrival());
    // No session existed when the reset began, so this sign-in is a newer one, which the reset
    // must neither clear nor announce as ended.
    signInDirectly();
    held.release();
    EXPECT_NO_THROW(runSync(std::move(reset)));
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(deliveredInvalidations().empty());

    // The local clear failed.
    platform.protectedStorage.failRemoves.insert(QString::fromLatin1(AuthLocalSession::kAccessTokenKey));
    // The session from the step above is still stored, so this reset has something to clear. The
    // password has already changed on the backend, and the separate code tells the caller that
    // repeating the reset is not the answer. No end of session is announced, as it was not
    // cleared.
    const BackendApiException failed = backendError(
        email.confirmPasswordRecovery(QStringLiteral("123456"), QStringLiteral("a@b.co"), QStringLiteral("new password")));
    EXPECT_EQ(failed.code(), QStringLiteral("PASSWORD_CHANGED_LOCAL_CLEAR_FAILED"));
    EXPECT_EQ(failed.statusCode(), 0);
    EXPECT_TRUE(deliveredInvalidations().empty());

    // Here the password did not change, and the backend's own code reaches the caller as it is.
    backend.onJson("POST", "/api/auth/password-recovery/code/confirm", 400, R"({"code":"PASSWORD_RECOVERY_INVALID"})");
    EXPECT_EQ(backendError(email.confirmPasswordRecovery(QStringLiteral("000000"), QStringLiteral("a@b.co"),
                                                         QStringLiteral("new password")))
                  .code(),
              QStringLiteral("PASSWORD_RECOVERY_INVALID"));
}

} // namespace
} // namespace tovra
