// What the next start does after each way a session ends, is refreshed or begins,
// over a settings file that takes every write, none in the whole run, none and then
// all again, or a read-only settings folder that holds the protected store too (as on
// Windows, where the DPAPI entries stand beside the settings file); over the current
// layout and the older one with the tokens in plain text in the file; with the
// desktop's keychain and with the simulated Windows store. The next start reads the
// file anew: its screen and the bearer of every call it makes tell what survived.

#include "core/api/backend_http_client.h"
#include "core/storage/settings_write.h"
#include "core/storage/unusable_settings_file.h"
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/ui/navigator.h"
#include "features/auth/data/auth_data_errors.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/data/backend_email_auth_service.h"
#include "features/splash/presentation/splash_screen.h"
#include "tests/support/splash_start.h"
#include "platform/json_file_settings_store.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/file_takes_no_write.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/screen_window.h"
#include "tests/support/simulated_dpapi_storage.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

enum class Action { signOut, signOutBackendDown, passwordReset, refusedAtSplash, tokenRefresh, signIn };
enum class FileState { writable, refusing, refusingThenWritable, folderReadOnly };
enum class Layout { current, plainTokens };
enum class Store { keychain, windows };

const char *nameOf(Action a)
{
    switch (a) {
    case Action::signOut: return "sign-out";
    case Action::signOutBackendDown: return "sign-out, backend down";
    case Action::passwordReset: return "password reset";
    case Action::refusedAtSplash: return "refused saved session at the splash";
    case Action::tokenRefresh: return "token refresh";
    case Action::signIn: return "sign-in";
    }
    return "";
}

const char *nameOf(FileState f)
{
    switch (f) {
    case FileState::writable: return "file writable";
    case FileState::refusing: return "file refusing";
    case FileState::refusingThenWritable: return "file refusing, then writable";
    case FileState::folderReadOnly: return "folder read-only";
    }
    return "";
}

// The backend's view of the tokens: which pairs open a session now.
struct Accounts {
    QSet<QString> access;
    QSet<QString> refresh;
    int issued = 1;
    bool down = false; // its sign-out does not answer

    void issue(const QString &number)
    {
        access.insert(QStringLiteral("A") + number);
        refresh.insert(QStringLiteral("R") + number);
    }
    void end(const QString &number)
    {
        access.remove(QStringLiteral("A") + number);
        refresh.remove(QStringLiteral("R") + number);
    }
    Json pair(const QString &number) const
    {
        return Json{{"accessToken", ("A" + number).toStdString()},
                    {"refreshToken", ("R" + number).toStdString()},
                    {"user", {{"id", "u1"}, {"email", "ann@example.com"}, {"username", "ann"}}},
                    {"device", {{"id", "d1"}, {"installationId", "srv-inst-1"}}}};
    }
};

QString bearerOf(const FakeRequest &request)
{
    const QByteArray header = request.header("Authorization");
    return header.startsWith("Bearer ") ? QString::fromUtf8(header.mid(7)) : QString();
}

QString tokenNumber(const QString &token) { return token.mid(1); }

struct Machine {
    Machine(Store store, Layout layout)
        : platform(dir.path())
        , storeKind(store)
        , layout(layout)
    {
        Scheduler::setInstance(&scheduler);
        file = platform.environment.applicationSupport + QStringLiteral("/preferences.json");
        QDir().mkpath(platform.environment.applicationSupport);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        answer();
        window.resize(390, 860);
    }
    ~Machine()
    {
        qDeleteAll(window.findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
        settleRequests();
        BackendHttpClient::setDefaultOriginForTests(std::nullopt);
    }

    void answer()
    {
        backend.onRequest("GET", QStringLiteral("/api/auth/me"), [this](const FakeRequest &request) {
            if (!accounts.access.contains(bearerOf(request))) {
                return FakeReply::json(401, R"({"code":"UNAUTHORIZED"})");
            }
            return FakeReply::json(200, Json{{"user", {{"id", "u1"}, {"email", "ann@example.com"}}}});
        });
        backend.onRequest("GET", QStringLiteral("/api/subscriptions/me"), [this](const FakeRequest &request) {
            if (!accounts.access.contains(bearerOf(request))) {
                return FakeReply::json(401, R"({"code":"UNAUTHORIZED"})");
            }
            return FakeReply::json(200, Json{{"subscription", nullptr}, {"access", {{"isActive", false}}}});
        });
        backend.onRequest("POST", QStringLiteral("/api/auth/refresh"), [this](const FakeRequest &request) {
            const QString refresh = QString::fromStdString(request.json().value("refreshToken", std::string()));
            if (!accounts.refresh.contains(refresh)) {
                return FakeReply::json(401, R"({"code":"REFRESH_INVALID"})");
            }
            accounts.end(tokenNumber(refresh)); // rotated
            const QString next = QString::number(++accounts.issued);
            accounts.issue(next);
            return FakeReply::json(200, accounts.pair(next));
        });
        backend.onRequest("POST", QStringLiteral("/api/auth/logout"), [this](const FakeRequest &request) {
            if (accounts.down) {
                return FakeReply::connectionReset();
            }
            const QString access = bearerOf(request);
            if (!accounts.access.contains(access)) {
                return FakeReply::json(401, R"({"code":"UNAUTHORIZED"})");
            }
            accounts.end(tokenNumber(access));
            return FakeReply::json(200, "{}");
        });
        backend.onRequest("POST", QStringLiteral("/api/auth/login"), [this](const FakeRequest &) {
            const QString next = QString::number(++accounts.issued);
            accounts.issue(next);
            return FakeReply::json(200, accounts.pair(next));
        });
        backend.onRequest("POST", QStringLiteral("/api/auth/password-recovery/code/confirm"),
                          [this](const FakeRequest &) {
                              accounts.access.clear();
                              accounts.refresh.clear();
                              return FakeReply::json(200, Json{{"success", true}});
                          });
    }

    // A start of the client: the stores read anew, nothing of the last run in memory.
    void startProcess()
    {
        AuthLocalSession::resetForTests();
        UnusableSettingsFile::resetInstanceForTests();
        store = std::make_unique<JsonFileSettingsStore>(file);
        platform.setSettingsStore(store.get());
        if (storeKind == Store::windows) {
            const bool readOnly = dpapi && dpapi->readOnlyFolder;
            dpapi = std::make_unique<SimulatedDpapiStorage>(platform.environment.applicationSupport
                                                            + QStringLiteral("/protected"));
            dpapi->readOnlyFolder = readOnly;
            PlatformServices services = platform.services();
            services.protectedStorage = dpapi.get();
            installPlatformServices(services);
        }
    }

    // What the splash opens: "sign-in", "main shell", or its error text.
    QString splash()
    {
        const QString next = openedBySplash(window, scheduler);
        settleRequests();
        return next;
    }

    void settleRequests()
    {
        EXPECT_TRUE(pumpEventsUntil(scheduler, [] { return BackendHttpClient::requestsInFlight() == 0; }))
            << "a request never ended";
        scheduler.runDue(); // what the session left for a later turn
        runSync(AuthLocalSession::idle());
    }

    BackendHttpClientOptions http() const
    {
        BackendHttpClientOptions options;
        options.baseUrl = backend.origin();
        return options;
    }

    // Every call, as "METHOD path bearer" (the bearer left out when none was sent).
    QStringList calls() const
    {
        QStringList out;
        for (const FakeRequest &request : backend.requests()) {
            QString call = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
            if (const QString bearer = bearerOf(request); !bearer.isEmpty()) {
                call += QStringLiteral(" ") + bearer;
            }
            out.append(call);
        }
        return out;
    }

    void writeFile(const Json &values)
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QByteArray::fromStdString(values.dump(2) + "\n"));
    }

    TempDir dir;
    FakePlatform platform;
    ManualScheduler scheduler;
    FakeBackend backend;
    Accounts accounts;
    Store storeKind;
    Layout layout;
    QString file;
    std::unique_ptr<JsonFileSettingsStore> store;
    std::unique_ptr<SimulatedDpapiStorage> dpapi;
    QWidget window;
    ProcessWideStateGuard processWide;
};

// Signed in as session 1 (or, for a sign-in, signed out with the older layout's
// leftover plain pair of an ended session 0), with a file that takes every write.
void prepare(Machine &m, Action action)
{
    m.startProcess();
    const bool signedIn = action != Action::signIn;
    if (m.layout == Layout::current) {
        m.writeFile(Json{{"settings_language", "en"}});
        m.startProcess();
        if (signedIn) {
            runSync(AuthLocalSession::setBackendSession(QStringLiteral("A1"), QStringLiteral("R1"), QStringLiteral("u1"),
                                                        QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                        QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
        }
    } else if (signedIn) {
        m.writeFile(Json{{"settings_language", "en"},
                         {"is_authorized", true},
                         {"current_user_identifier", "ann@example.com"},
                         {"backend_current_user_id", "u1"},
                         {"backend_current_device_id", "d1"},
                         {"backend_access_token", "A1"},
                         {"backend_refresh_token", "R1"}});
    } else {
        m.writeFile(Json{{"settings_language", "en"}, {"backend_access_token", "A0"}, {"backend_refresh_token", "R0"}});
    }
    if (signedIn && action != Action::refusedAtSplash) {
        m.accounts.issue(QStringLiteral("1"));
    }
}

// The action of the run, over the file as it is; what the run itself showed.
QString act(Machine &m, Action action)
{
    QString outcome = QStringLiteral("done");
    try {
        switch (action) {
        case Action::signOutBackendDown:
            m.accounts.down = true;
            [[fallthrough]];
        case Action::signOut:
            (void)runSync(BackendAuthService(m.http()).logout());
            break;
        case Action::passwordReset:
            runSync(BackendEmailAuthService(m.http()).confirmPasswordRecovery(
                QStringLiteral("123456"), QStringLiteral("ann@example.com"), QStringLiteral("password1")));
            break;
        case Action::refusedAtSplash:
            outcome = m.splash();
            break;
        case Action::tokenRefresh: {
            // A change of the run the file may not take, then the access token expires.
            (void)writeSettings([&] { m.store->setString(QStringLiteral("dns_mode"), QStringLiteral("cloudflare")); });
            m.accounts.access.remove(QStringLiteral("A1"));
            (void)runSync(BackendHttpClient(m.http()).get(QStringLiteral("/api/subscriptions/me")));
            break;
        }
        case Action::signIn:
            runSync(BackendAuthService(m.http()).login(QStringLiteral("ann@example.com"), QStringLiteral("password1")));
            break;
        }
    } catch (const AuthSavedSignInNotRemoved &error) {
        outcome = error.markKept() ? QStringLiteral("not removed, marked") : QStringLiteral("not removed");
    } catch (const std::exception &error) {
        outcome = QStringLiteral("failed");
    }
    m.settleRequests();
    m.accounts.down = false;
    return outcome;
}

struct NextStart {
    QString screen;
    QStringList calls;
};

NextStart run(Store store, Layout layout, Action action, FileState fileState)
{
    Machine m(store, layout);
    prepare(m, action);
    m.startProcess();
    std::optional<FileTakesNoWrite> refusing;
    if (fileState != FileState::writable) {
        refusing.emplace();
    }
    if (m.dpapi && fileState == FileState::folderReadOnly) {
        m.dpapi->readOnlyFolder = true;
    }
    const QString inRun = act(m, action);
    if (action == Action::refusedAtSplash) {
        EXPECT_EQ(inRun.toStdString(), "sign-in") << "the splash of this run";
    }
    if (fileState == FileState::refusingThenWritable) {
        refusing.reset();
        // Any later change of the run, which the file now takes.
        EXPECT_TRUE(writeSettings([&] { m.store->setString(QStringLiteral("dns_mode"), QStringLiteral("google")); })
                        .saved());
        m.settleRequests();
    }
    // The next start finds the machine as the run left it: a refusing file or a
    // read-only folder still is.
    m.backend.clearRequests();
    m.startProcess();
    NextStart next;
    next.screen = m.splash();
    next.calls = m.calls();
    return next;
}

TEST(NextStart, WhatTheUserEndedStaysEndedAndWhatTheBackendGaveIsKept)
{
    const QString signIn = QStringLiteral("sign-in");
    const QString shell = QStringLiteral("main shell");
    // What a sound client does at the next start, by the cases' own facts.
    const auto expected = [&](Store store, Layout layout, Action action, FileState file) -> NextStart {
        const bool fileTookAWrite = file == FileState::writable || file == FileState::refusingThenWritable;
        switch (action) {
        case Action::signOut:
        case Action::passwordReset:
        case Action::refusedAtSplash:
            return {signIn, {}};
        case Action::signOutBackendDown:
            // While a copy of the ended session's token stays stored (the file's plain
            // copy, the entries in a read-only folder), it is marked as ended and only
            // sends the sign-out the backend did not take, once.
            if ((layout == Layout::plainTokens && !fileTookAWrite)
                || (store == Store::windows && file == FileState::folderReadOnly)) {
                return {signIn, {QStringLiteral("POST /api/auth/logout A1")}};
            }
            return {signIn, {}};
        case Action::tokenRefresh:
            // Kept wherever some write reached protected storage in the run.
            if (store == Store::keychain || fileTookAWrite) {
                return {shell, {QStringLiteral("GET /api/auth/me A2")}};
            }
            // A disk that took nothing: the pair the backend rotated is refused.
            return {signIn, {QStringLiteral("GET /api/auth/me A1"), QStringLiteral("POST /api/auth/refresh")}};
        case Action::signIn:
            // Resumed once the file took the session and protected storage its pair.
            if (fileTookAWrite && (store == Store::keychain || file == FileState::writable)) {
                return {shell, {QStringLiteral("GET /api/auth/me A2")}};
            }
            return {signIn, {}};
        }
        return {};
    };
    for (const Store store : {Store::keychain, Store::windows}) {
        for (const Layout layout : {Layout::current, Layout::plainTokens}) {
            for (const Action action : {Action::signOut, Action::signOutBackendDown, Action::passwordReset,
                                        Action::refusedAtSplash, Action::tokenRefresh, Action::signIn}) {
                for (const FileState file : {FileState::writable, FileState::refusing, FileState::refusingThenWritable,
                                             FileState::folderReadOnly}) {
                    SCOPED_TRACE(std::string(store == Store::windows ? "Windows store" : "keychain") + ", "
                                 + (layout == Layout::current ? "current layout" : "plain tokens") + ", "
                                 + nameOf(action) + ", " + nameOf(file));
                    const NextStart got = run(store, layout, action, file);
                    const NextStart want = expected(store, layout, action, file);
                    EXPECT_EQ(got.screen.toStdString(), want.screen.toStdString());
                    EXPECT_EQ(got.calls.join(QStringLiteral(", ")).toStdString(),
                              want.calls.join(QStringLiteral(", ")).toStdString());
                }
            }
        }
    }
}

} // namespace
} // namespace tovra
