/*
 * Exercises the stored sign-in, whose tokens go to protected storage while its flag, ids and names
 * go to the plain settings. Fakes stand in for both stores, so a test can fail a write, alter a
 * read-back or hold storage behind a gate while more calls queue up. Two counters run through the
 * tests: the session generation, by which stale work is refused, and the login epoch, which names
 * a sign-in in terminal invalidation events. AuthLocalSession keeps process-wide state, so the
 * fixture installs its fakes before each test and resets that state after it.
 */
#include "features/auth/data/auth_local_session.h"

#include "core/api/backend_api_exception.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_data_errors.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

const QString kAccess = QString::fromLatin1(AuthLocalSession::kAccessTokenKey);
const QString kRefresh = QString::fromLatin1(AuthLocalSession::kRefreshTokenKey);

// Protected storage whose read-back of one key, right after it was written, differs
// from what was written (a store that does not keep what it was given).
class TamperingStorage : public FakeProtectedStorage {
public:
    // An empty key turns tampering off. Otherwise a write to this key sets armed, and the next
    // read of the key clears it.
    QString tamperedKey;
    bool armed = false;

    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        // A coroutine keeps only the reference to a reference parameter, so the key is copied
        // before the first suspension. The caller's string may be gone when the body resumes.
        const QString name = key;
        std::optional<QString> value = co_await FakeProtectedStorage::read(name);
        if (armed && name == tamperedKey && value) {
            // Only one read is altered, and the stored entry is left as it was. After a write of
            // \"R2\" the first read gives \"R2-changed\" and the second gives \"R2\".
            armed = false;
            value = *value + QStringLiteral("-changed");
        }
        co_return value;
    }
    QCoro::Task<void> write(const QString &key, const QString &value) override
    {
        const QString name = key;
        const QString text = value;
        co_await FakeProtectedStorage::write(name, text);
        // Arming comes after the base write, so a write that throws does not arm. Writing an old
        // value back to the key arms it too.
        if (name == tamperedKey && !tamperedKey.isEmpty()) {
            armed = true;
        }
    }
};

class AuthLocalSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Scheduler::setInstance(&scheduler);
        PlatformServices services = platform.services();
        // The tampering storage replaces the one the fake platform offers, so tests must look into
        // storage for tokens and into platform only for settings.
        services.protectedStorage = &storage;
        installPlatformServices(services);
    }
    // TearDown runs while the fixture's members still exist, so the process-wide state is dropped
    // before the fakes it was given are destroyed.
    void TearDown() override { ProcessWideStateGuard::resetAll(); }

    // The e-mail and the name carry spaces on purpose, so that the tests can see them trimmed. The
    // generation is read at the moment of the call, so a store issued after another one counts as
    // meant for the session then current.
    QCoro::Task<void> store(const QString &access = QStringLiteral("A1"), const QString &refresh = QStringLiteral("R1"),
                            const QString &deviceId = QStringLiteral("d1"))
    {
        return AuthLocalSession::setBackendSession(access, refresh, QStringLiteral("u1"), deviceId,
                                                   QStringLiteral(" ann@example.com "), QStringLiteral(" Ann "),
                                                   AuthLocalSession::sessionGeneration());
    }
    std::optional<QString> setting(const char *key) { return platform.settings.getString(QString::fromLatin1(key)); }
    // Looks straight at the entries, past the gate, the tampering and the session's own queue. It
    // shows what is really stored, which can differ from what getAccessToken answers.
    std::optional<QString> token(const QString &key) const
    {
        return storage.entries.contains(key) ? std::optional(storage.entries.value(key)) : std::nullopt;
    }

    FakePlatform platform;
    TamperingStorage storage;
    ManualScheduler scheduler;
};

// Only an E is caught. An exception of another type leaves the helper and fails the test by
// itself, while a task that succeeds records a failure and yields an empty text.
template<typename E, typename T>
std::string failureText(QCoro::Task<T> task)
{
    try {
        runSync(std::move(task));
    } catch (const E &error) {
        return error.what();
    }
    ADD_FAILURE() << "expected a failure";
    return {};
}

TEST_F(AuthLocalSessionTest, ASessionGoesToProtectedStorageAndTheSettings)
{
    // The counters are compared with their values before the call, so the test does not rely on
    // where they start.
    const qint64 generation = AuthLocalSession::sessionGeneration();
    const qint64 epoch = AuthLocalSession::loginEpoch();
    // A plain-text token left in the settings must disappear once a session is stored in protected
    // storage.
    platform.settings.setString(QStringLiteral("backend_access_token"), QStringLiteral("old plain"));

    runSync(store(QStringLiteral(" A1 "), QStringLiteral("R1")));

    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1);
    EXPECT_EQ(AuthLocalSession::loginEpoch(), epoch + 1);
    EXPECT_EQ(token(kAccess), QStringLiteral("A1"));
    EXPECT_EQ(token(kRefresh), QStringLiteral("R1"));
    EXPECT_EQ(platform.settings.getBool(QStringLiteral("is_authorized")), true);
    EXPECT_EQ(setting("backend_current_user_id"), QStringLiteral("u1"));
    EXPECT_EQ(setting("backend_current_device_id"), QStringLiteral("d1"));
    EXPECT_EQ(setting("current_user_identifier"), QStringLiteral("ann@example.com"));
    EXPECT_EQ(setting("display_name"), QStringLiteral("Ann"));
    EXPECT_FALSE(platform.settings.contains(QStringLiteral("backend_access_token")));
    // No token ever reaches the settings file.
    EXPECT_EQ(QString::fromStdString(platform.settings.values.dump()).indexOf(QStringLiteral("R1")), -1);
    EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));
    EXPECT_EQ(runSync(AuthLocalSession::getBestProfileTitle()), QStringLiteral("Ann"));
}

TEST_F(AuthLocalSessionTest, ASecondSessionForTheSameGenerationIsRefusedAtOnce)
{
    const qint64 generation = AuthLocalSession::sessionGeneration();
    QCoro::Task<void> first = store(QStringLiteral("A1"));
    // Both calls name the same generation. If it is 4, the first call raises it to 5 at once, so
    // the second arrives with a 4 that is out of date. The counter then stays at 5, since a
    // refused call does not raise it.
    QCoro::Task<void> second = AuthLocalSession::setBackendSession(
        QStringLiteral("A2"), QStringLiteral("R2"), QStringLiteral("u2"), QStringLiteral("d2"), QString(), QString(),
        generation);
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1);
    try {
        // The refused task is awaited first, so its error is seen before anything has waited for
        // the accepted one.
        runSync(std::move(second));
        ADD_FAILURE() << "the second session was accepted";
    } catch (const BackendApiException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("AUTH_SESSION_CHANGED"));
    }
    runSync(std::move(first));
    EXPECT_EQ(token(kAccess), QStringLiteral("A1"));
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1);
}

TEST_F(AuthLocalSessionTest, AnIncompleteSessionStoresNothingButKeepsTheCounters)
{
    const qint64 generation = AuthLocalSession::sessionGeneration();
    // A device id of two spaces counts as missing. The generation still moves on by one, so work
    // begun for the earlier generation is stale even though nothing was stored.
    EXPECT_EQ(failureText<AuthFormatException>(store(QStringLiteral("A1"), QStringLiteral("R1"), QStringLiteral("  "))),
              "Incomplete backend session");
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1);
    EXPECT_TRUE(storage.entries.isEmpty());
    EXPECT_TRUE(platform.settings.keys().isEmpty());
}

TEST_F(AuthLocalSessionTest, AReadBackThatDiffersRestoresThePreviousPair)
{
    runSync(store(QStringLiteral("A1"), QStringLiteral("R1")));
    // From here the read-back of the new refresh token gives \"R2-changed\" instead of \"R2\". The
    // pair then fails verification, and both tokens must be back at A1 and R1, not just the one
    // that differed.
    storage.tamperedKey = kRefresh;
    EXPECT_EQ(failureText<AuthStateError>(store(QStringLiteral("A2"), QStringLiteral("R2"))),
              "Secure backend session verification failed");
    EXPECT_EQ(token(kAccess), QStringLiteral("A1"));
    EXPECT_EQ(token(kRefresh), QStringLiteral("R1"));

    // Without a previous pair the entries are deleted again.
    runSync(AuthLocalSession::clear());
    // The tampered key is still set, so this store fails in the same way. With nothing to go back
    // to, going back means an empty storage and no authorized flag.
    EXPECT_EQ(failureText<AuthStateError>(store(QStringLiteral("A3"), QStringLiteral("R3"))),
              "Secure backend session verification failed");
    EXPECT_TRUE(storage.entries.isEmpty());
    EXPECT_FALSE(platform.settings.contains(QStringLiteral("is_authorized")));
}

TEST_F(AuthLocalSessionTest, AFailedTokenWriteRestoresAndReportsThePlatformError)
{
    runSync(store(QStringLiteral("A1"), QStringLiteral("R1")));
    // Forgets the writes of the first store, so the check on this list below sees only what the
    // failed one did.
    platform.settings.writes.clear();
    // Only the refresh token's write fails, while the access token's can succeed. Finding A1
    // afterwards shows that no half-replaced pair stays behind.
    storage.failWrites.insert(kRefresh);
    try {
        runSync(store(QStringLiteral("A2"), QStringLiteral("R2")));
        ADD_FAILURE() << "the write failure was swallowed";
    } catch (const ProtectedStorageError &) {
    }
    EXPECT_EQ(token(kAccess), QStringLiteral("A1"));
    EXPECT_EQ(token(kRefresh), QStringLiteral("R1"));
    EXPECT_TRUE(platform.settings.writes.isEmpty()) << "settings change only after the pair is verified";

    // A failed write never blocks the next one.
    storage.failWrites.clear();
    runSync(store(QStringLiteral("A4"), QStringLiteral("R4")));
    EXPECT_EQ(runSync(AuthLocalSession::getAccessToken()), QStringLiteral("A4"));
}

// A session whose settings the file does not take stands whole for this run, while
// protected storage keeps the pair that matches the file, so that no later run finds
// one session's tokens beside another's ids.
TEST_F(AuthLocalSessionTest, ASessionTheFileDoesNotTakeHoldsForThisRunAndLeavesNothingInProtectedStorage)
{
    struct Case {
        const char *name;
        bool before; // a session stored earlier
    };
    for (const Case c : {Case{"first sign-in", false}, Case{"a new session over an older one", true}}) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so whatever the row before left in storage and settings is
        // wiped first.
        runSync(AuthLocalSession::clear());
        if (c.before) {
            runSync(store(QStringLiteral("A1"), QStringLiteral("R1")));
        }
        // From here the settings refuse writes, yet the store below must not throw: an exception
        // would leave runSync and fail the test.
        platform.settings.failWrites = true;
        runSync(store(QStringLiteral("A2"), QStringLiteral("R2"), QStringLiteral("d2")));
        EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));
        EXPECT_EQ(runSync(AuthLocalSession::getAccessToken()), QStringLiteral("A2"));
        EXPECT_EQ(runSync(AuthLocalSession::getRefreshToken()), QStringLiteral("R2"));
        EXPECT_EQ(runSync(AuthLocalSession::getCurrentDeviceId()), QStringLiteral("d2"));
        // Protected storage must match the settings file, which still describes the earlier
        // session or none. It therefore holds A1 or nothing, while the getters above already
        // answer with A2 for this run.
        EXPECT_EQ(token(kAccess), c.before ? std::optional(QStringLiteral("A1")) : std::nullopt);
        EXPECT_EQ(token(kRefresh), c.before ? std::optional(QStringLiteral("R1")) : std::nullopt);
        platform.settings.failWrites = false;

        // Once the file takes a session again, protected storage holds it.
        runSync(store(QStringLiteral("A3"), QStringLiteral("R3")));
        EXPECT_EQ(token(kAccess), QStringLiteral("A3"));
        EXPECT_EQ(runSync(AuthLocalSession::getAccessToken()), QStringLiteral("A3"));
    }
}

TEST_F(AuthLocalSessionTest, ReadsWaitForTheWritesQueuedBeforeThem)
{
    runSync(store());
    // The closed gate holds storage work, so the write is still unfinished when the read is
    // issued. Were the gate open, the write might be done by then and the order would go untested.
    storage.gate.close();
    QCoro::Task<void> write = store(QStringLiteral("A2"), QStringLiteral("R2"));
    QCoro::Task<std::optional<QString>> read = AuthLocalSession::getAccessToken();
    storage.gate.open();
    // A read that overtook the write would give A1, the token of the first store.
    EXPECT_EQ(runSync(std::move(read)), QStringLiteral("A2"));
    runSync(std::move(write));

    storage.gate.close();
    QCoro::Task<void> wipe = AuthLocalSession::clear();
    QCoro::Task<std::optional<QString>> afterWipe = AuthLocalSession::getAccessToken();
    // The user id lives in the settings and not in protected storage, yet its read has to wait for
    // the queued wipe as well.
    QCoro::Task<std::optional<QString>> userId = AuthLocalSession::getCurrentUserId();
    storage.gate.open();
    EXPECT_EQ(runSync(std::move(afterWipe)), std::nullopt);
    EXPECT_EQ(runSync(std::move(userId)), std::nullopt);
    runSync(std::move(wipe));
}

TEST_F(AuthLocalSessionTest, ClearWipesTheSessionButNotTheInstallation)
{
    runSync(store());
    platform.settings.setString(QStringLiteral("backend_installation_id"), QStringLiteral("app_1"));
    // A leftover plain token belongs to the session and must go too, unlike the installation id
    // beside it.
    platform.settings.setString(QStringLiteral("backend_refresh_token"), QStringLiteral("plain"));
    const qint64 generation = AuthLocalSession::sessionGeneration();
    const qint64 epoch = AuthLocalSession::loginEpoch();

    QCoro::Task<void> wipe = AuthLocalSession::clear();
    // The call raises the generation before the wipe has been awaited, so work that holds the old
    // number is stale from that moment and not only once the data is gone.
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation + 1) << "raised before the wipe";
    runSync(std::move(wipe));

    // The epoch moves when a session is stored, not when one is cleared. The generation moves in
    // both cases.
    EXPECT_EQ(AuthLocalSession::loginEpoch(), epoch);
    EXPECT_TRUE(storage.entries.isEmpty());
    EXPECT_EQ(platform.settings.keys(), QStringList{QStringLiteral("backend_installation_id")});
    EXPECT_FALSE(runSync(AuthLocalSession::isAuthorized()));
}

// The token that stays is marked as ended: never a session again, in this run or
// the next, and removed as soon as it can be.
TEST_F(AuthLocalSessionTest, AFailedProtectedDeleteIsReportedAfterTheSettingsAreGone)
{
    runSync(store());
    // Only the access token resists deletion. The refresh token must still be removed, so one
    // failure may not stop the other delete.
    storage.failRemoves.insert(kAccess);
    try {
        runSync(AuthLocalSession::clear());
        ADD_FAILURE() << "the delete failure was swallowed";
    } catch (const AuthSavedSignInNotRemoved &error) {
        EXPECT_TRUE(error.markKept());
    }
    EXPECT_FALSE(token(kRefresh)) << "the other delete was issued too";
    // The settings are already empty here, so the mark that outlives a restart has to be kept in
    // protected storage. That is why the last check of this test looks at all its entries.
    EXPECT_TRUE(platform.settings.keys().isEmpty());
    EXPECT_EQ(token(kAccess), QStringLiteral("A1"));
    EXPECT_FALSE(runSync(AuthLocalSession::getAccessToken()));

    // The reset drops what the session remembers in memory, while the fakes keep their contents,
    // just as stores on disk would across a restart.
    AuthLocalSession::resetForTests(); // the next start
    EXPECT_FALSE(runSync(AuthLocalSession::getAccessToken()));
    EXPECT_EQ(token(kAccess), QStringLiteral("A1")) << "still not removable";
    storage.failRemoves.clear();
    AuthLocalSession::resetForTests(); // and the one after, where it can go
    // This read finds the marked token, and with removal possible again the token is gone
    // afterwards. The answer stays empty throughout.
    EXPECT_FALSE(runSync(AuthLocalSession::getAccessToken()));
    EXPECT_FALSE(token(kAccess));
    EXPECT_TRUE(storage.entries.isEmpty()) << "the mark goes with the last copy";
}

TEST_F(AuthLocalSessionTest, ClearIfCurrentNeverClearsAnotherSession)
{
    runSync(store());
    // One less than the current generation stands for a caller that still holds an earlier
    // session. Its clear reports false and removes nothing.
    const qint64 stale = AuthLocalSession::sessionGeneration() - 1;
    EXPECT_FALSE(runSync(AuthLocalSession::clearIfCurrent(stale)));
    EXPECT_TRUE(runSync(AuthLocalSession::isAuthorized()));

    // A new sign-in while the clear waits makes the clear report false.
    const qint64 generation = AuthLocalSession::sessionGeneration();
    storage.gate.close();
    // The clear starts with the right generation but is held at the gate. The store on the next
    // line raises the generation, so the clear is out of date by the time it ends, and A5 has to
    // survive it.
    QCoro::Task<bool> clearing = AuthLocalSession::clearIfCurrent(generation);
    QCoro::Task<void> signIn = store(QStringLiteral("A5"), QStringLiteral("R5"));
    storage.gate.open();
    EXPECT_FALSE(runSync(std::move(clearing)));
    runSync(std::move(signIn));
    EXPECT_EQ(runSync(AuthLocalSession::getAccessToken()), QStringLiteral("A5"));

    // With the current generation and no sign-in in between, the same call reports true.
    EXPECT_TRUE(runSync(AuthLocalSession::clearIfCurrent(AuthLocalSession::sessionGeneration())));
}

TEST_F(AuthLocalSessionTest, IsAuthorizedNeedsEveryPartOfTheSession)
{
    struct Case {
        const char *name;
        // Damages the stored data directly in the fakes, so AuthLocalSession is not told of the
        // change and has to notice it when asked.
        std::function<void(FakePlatform &, TamperingStorage &)> damage;
    };
    const std::vector<Case> cases{
        {"complete", [](FakePlatform &, TamperingStorage &) {}},
        {"flag false", [](FakePlatform &p, TamperingStorage &) { p.settings.setBool(QStringLiteral("is_authorized"), false); }},
        {"device id blank", [](FakePlatform &p, TamperingStorage &) {
             p.settings.setString(QStringLiteral("backend_current_device_id"), QStringLiteral("  "));
         }},
        {"device id missing", [](FakePlatform &p, TamperingStorage &) { p.settings.remove(QStringLiteral("backend_current_device_id")); }},
        {"user id missing", [](FakePlatform &p, TamperingStorage &) { p.settings.remove(QStringLiteral("backend_current_user_id")); }},
        {"refresh token missing", [](FakePlatform &, TamperingStorage &s) { s.entries.remove(kRefresh); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A full session is stored again for each row, so the damage of one row does not carry
        // over into the next.
        runSync(store());
        c.damage(platform, storage);
        // The row's name decides the expected answer, so renaming \"complete\" would break the
        // test. The conversion to std::string makes this a comparison of text and not of pointers.
        EXPECT_EQ(runSync(AuthLocalSession::isAuthorized()), std::string(c.name) == "complete");
    }
}

TEST_F(AuthLocalSessionTest, ARefreshReplyContinuesTheSession)
{
    runSync(store());
    const qint64 generation = AuthLocalSession::sessionGeneration();
    const qint64 epoch = AuthLocalSession::loginEpoch();

    // A reply with tokens alone is enough: the ids and names of the session stay as they were.
    runSync(AuthLocalSession::updateFromBackendAuthResponse(Json::parse(R"({"accessToken":"A2","refreshToken":"R2"})")));
    EXPECT_EQ(token(kAccess), QStringLiteral("A2"));
    EXPECT_EQ(setting("backend_current_user_id"), QStringLiteral("u1"));
    EXPECT_EQ(setting("backend_current_device_id"), QStringLiteral("d1"));
    EXPECT_EQ(setting("display_name"), QStringLiteral("Ann"));

    // Ids in the reply replace the stored ones. The two empty texts are treated differently: the
    // empty e-mail changes nothing, while the empty user name deletes the stored name.
    runSync(AuthLocalSession::updateFromBackendAuthResponse(Json::parse(
        R"({"accessToken":"A3","refreshToken":"R3","user":{"id":"u9","email":"","username":""},"device":{"id":"d9"}})")));
    EXPECT_EQ(setting("backend_current_user_id"), QStringLiteral("u9"));
    EXPECT_EQ(setting("backend_current_device_id"), QStringLiteral("d9"));
    EXPECT_EQ(setting("current_user_identifier"), QStringLiteral("ann@example.com")) << "an empty e-mail keeps it";
    EXPECT_FALSE(platform.settings.contains(QStringLiteral("display_name"))) << "an empty user name removes it";
    // A refresh moves neither counter, so work begun before it with this generation still counts
    // as current.
    EXPECT_EQ(AuthLocalSession::sessionGeneration(), generation);
    EXPECT_EQ(AuthLocalSession::loginEpoch(), epoch);
}

TEST_F(AuthLocalSessionTest, ABadRefreshReplyLeavesTheTokensAlone)
{
    runSync(store());
    // A number where a token is expected counts as a missing field, and so does the blank text in
    // the next reply.
    EXPECT_EQ(failureText<AuthFormatException>(
                  AuthLocalSession::updateFromBackendAuthResponse(Json::parse(R"({"accessToken":7,"refreshToken":"R2"})"))),
              "Missing backend auth field: accessToken");
    EXPECT_EQ(failureText<AuthFormatException>(
                  AuthLocalSession::updateFromBackendAuthResponse(Json::parse(R"({"accessToken":"A2","refreshToken":" "})"))),
              "Missing backend auth field: refreshToken");

    // Now no device id can be found: the stored one is gone, and the reply gives \"device\" as a
    // text instead of an object with an id. The update fails before the valid new tokens replace
    // A1 and R1.
    platform.settings.remove(QStringLiteral("backend_current_device_id"));
    EXPECT_EQ(failureText<AuthFormatException>(AuthLocalSession::updateFromBackendAuthResponse(
                  Json::parse(R"({"accessToken":"A2","refreshToken":"R2","user":{"id":"u1"},"device":"d1"})"))),
              "Refresh response did not restore session");
    EXPECT_EQ(token(kAccess), QStringLiteral("A1"));
    EXPECT_EQ(token(kRefresh), QStringLiteral("R1"));
}

TEST_F(AuthLocalSessionTest, WritesMeantForAReplacedSessionFail)
{
    runSync(store());
    // Read before the wipe and passed to both writes below. The clear raises the counter by one,
    // so both are stale when the gate opens.
    const qint64 generation = AuthLocalSession::sessionGeneration();
    storage.gate.close();
    QCoro::Task<void> wipe = AuthLocalSession::clear();
    QCoro::Task<void> refresh = AuthLocalSession::updateFromBackendAuthResponse(
        Json::parse(R"({"accessToken":"A2","refreshToken":"R2"})"), generation);
    QCoro::Task<void> profile =
        AuthLocalSession::updateProfile(QStringLiteral("Bob"), QStringLiteral("bob@example.com"), generation, QStringLiteral("u1"));
    storage.gate.open();
    runSync(std::move(wipe));
    // Tasks can be moved but not copied, and an initializer list copies its elements, so the loop
    // goes over pointers.
    for (QCoro::Task<void> *task : {&refresh, &profile}) {
        try {
            runSync(std::move(*task));
            ADD_FAILURE() << "a stale write went through";
        } catch (const BackendApiException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("AUTH_SESSION_CHANGED"));
        }
    }
    EXPECT_TRUE(storage.entries.isEmpty());
    EXPECT_FALSE(platform.settings.contains(QStringLiteral("display_name")));

    runSync(store());
    // A blank name removes the stored one, so the profile title falls back to the e-mail. The user
    // id is trimmed from \" u7 \" to \"u7\".
    runSync(AuthLocalSession::updateProfile(QStringLiteral(" "), QStringLiteral("bob@example.com"),
                                            AuthLocalSession::sessionGeneration(), QStringLiteral(" u7 ")));
    EXPECT_EQ(setting("backend_current_user_id"), QStringLiteral("u7"));
    EXPECT_FALSE(platform.settings.contains(QStringLiteral("display_name")));
    EXPECT_EQ(runSync(AuthLocalSession::getBestProfileTitle()), QStringLiteral("bob@example.com"));
}

TEST_F(AuthLocalSessionTest, PlainTextTokensMoveIntoProtectedStorage)
{
    platform.settings.setString(QStringLiteral("backend_access_token"), QStringLiteral(" plain-A "));
    platform.settings.setString(QStringLiteral("backend_refresh_token"), QStringLiteral("plain-R"));
    // The refresh token now exists in both places and the access token only as plain text, which
    // covers both outcomes: one is moved, the other is merely deleted from the settings.
    storage.entries.insert(kRefresh, QStringLiteral("secure-R"));

    // Reading a token is what sets the move off, and it handles both tokens although only one was
    // asked for.
    EXPECT_EQ(runSync(AuthLocalSession::getAccessToken()), QStringLiteral("plain-A"));
    EXPECT_EQ(token(kAccess), QStringLiteral("plain-A"));
    EXPECT_EQ(token(kRefresh), QStringLiteral("secure-R")) << "a protected value is never overwritten";
    EXPECT_FALSE(platform.settings.contains(QStringLiteral("backend_access_token")));
    EXPECT_FALSE(platform.settings.contains(QStringLiteral("backend_refresh_token")));

    // With nothing left to move the migration changes nothing.
    storage.calls.clear();
    EXPECT_EQ(runSync(AuthLocalSession::getRefreshToken()), QStringLiteral("secure-R"));
    // The whole call list is compared: one read of the requested key, with no write and no look at
    // the other token.
    EXPECT_EQ(storage.calls, QStringList{QStringLiteral("read ") + kRefresh});
}

TEST_F(AuthLocalSessionTest, AMigrationThatCannotBeVerifiedKeepsThePlainToken)
{
    platform.settings.setString(QStringLiteral("backend_access_token"), QStringLiteral("plain-A"));
    // The move writes \"plain-A\" but reads back \"plain-A-changed\". The plain copy may go only
    // after a matching read-back, or the only token would be lost here.
    storage.tamperedKey = kAccess;
    EXPECT_EQ(failureText<AuthStateError>(AuthLocalSession::getAccessToken()),
              "Secure backend token migration verification failed");
    EXPECT_EQ(setting("backend_access_token"), QStringLiteral("plain-A"));
}

TEST_F(AuthLocalSessionTest, TerminalInvalidationsReachOnLaterTurnOnlyTheListenersOfTheirRaise)
{
    runSync(store());
    AuthTerminalInvalidations &stream = AuthLocalSession::terminalInvalidationGenerations();
    std::vector<qint64> early;
    std::vector<qint64> cancelled;
    QObject earlyListener;
    stream.listen(&earlyListener, [&](qint64 epoch) { early.push_back(epoch); });
    // A second registration under the same receiver. Cancelling goes by id, so it must silence
    // this one and leave the first in place.
    const quint64 cancelledId = stream.listen(&earlyListener, [&](qint64 epoch) { cancelled.push_back(epoch); });
    std::vector<qint64> gone;
    auto goneListener = std::make_unique<QObject>();
    stream.listen(goneListener.get(), [&](qint64 epoch) { gone.push_back(epoch); });

    AuthLocalSession::notifyTerminalInvalidation();
    // Taken before the next store raises the epoch. The event must carry this number and not the
    // one current at delivery.
    const qint64 epoch = AuthLocalSession::loginEpoch();
    runSync(store()); // a new session before delivery does not change the event
    // Joined between the raise and its delivery: not a listener of that event.
    std::vector<qint64> joined;
    QObject joinedListener;
    stream.listen(&joinedListener, [&](qint64 e) { joined.push_back(e); });
    // This listener and the next one were registered when the event was raised but leave before it
    // is delivered, one by its id and one by the end of its QObject. Neither may be called.
    stream.cancel(cancelledId);
    goneListener.reset();
    EXPECT_TRUE(early.empty()) << "never inside the call";
    // Delivery waits for the scheduler, which runs only when the test says so. That makes the time
    // between raise and delivery visible.
    scheduler.runDue();
    EXPECT_EQ(early, std::vector<qint64>{epoch});
    EXPECT_TRUE(joined.empty());
    EXPECT_TRUE(cancelled.empty());
    EXPECT_TRUE(gone.empty());

    std::vector<qint64> late;
    QObject lateListener;
    stream.listen(&lateListener, [&](qint64 e) { late.push_back(e); });
    scheduler.runDue();
    EXPECT_TRUE(late.empty()) << "events are not replayed";

    // The next event reaches everyone listening when it is raised.
    AuthLocalSession::notifyTerminalInvalidation();
    scheduler.runDue();
    EXPECT_EQ(early.size(), 2u);
    // The store above raised the epoch by one, so this second event carries the new number.
    // Exactly one entry also shows that the first event did not reach this listener later.
    EXPECT_EQ(joined, std::vector<qint64>{AuthLocalSession::loginEpoch()});
    EXPECT_EQ(late, std::vector<qint64>{AuthLocalSession::loginEpoch()});
}

} // namespace
} // namespace tovra
