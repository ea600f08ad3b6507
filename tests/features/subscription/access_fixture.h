#pragma once

// A LocalAccessState over the FakeBackend and a fake settings store, with a user id
// the test sets and a signed-in session whose token the backend client sends.

#include "features/subscription/data/local_access_state.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovra::testing_access {

using Json = nlohmann::ordered_json;

// One subscription answer of the backend.
inline Json subscriptionAnswer(const char *plan, const char *status, bool isActive, int daysLeft, Json extra = Json::object())
{
    Json subscription = {{"id", "sub_1"}, {"plan", plan}, {"status", status}};
    for (const auto &[key, value] : extra.items()) {
        subscription[key] = value;
    }
    return {{"subscription", subscription}, {"access", {{"isActive", isActive}, {"daysLeft", daysLeft}}}};
}

inline Json accountAnswer(bool trialUsed)
{
    return {{"user", {{"id", "u1"}, {"email", "ann@example.com"}, {"trialUsed", trialUsed}}}};
}

class AccessStateTest : public ::testing::Test {
protected:
    static QCoro::Task<std::optional<QString>> readyUser(std::optional<QString> id) { co_return id; }

    AccessStateTest()
    {
        Scheduler::setInstance(&scheduler);
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A0"), QStringLiteral("R0"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
        backend.onJson("GET", "/api/auth/me", 200, accountAnswer(false));
    }
    ~AccessStateTest() override
    {
        state.reset();
    }

    // Without a refresh token and with a clearer and a notifier that do nothing,
    // a 401 ends as AUTH_SESSION_EXPIRED and leaves the stored session alone.
    BackendHttpClientOptions clientOptions()
    {
        BackendHttpClientOptions options;
        options.baseUrl = backend.origin();
        options.refreshTokenProvider = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        options.sessionClearer = []() -> QCoro::Task<void> { co_return; };
        options.sessionInvalidationNotifier = [] {};
        return options;
    }

    LocalAccessState &access()
    {
        if (!state) {
            state = std::make_unique<LocalAccessState>(platform.settings, clientOptions(),
                                                       [this] { return readyUser(currentUser); });
        }
        return *state;
    }
    // A new process: a fresh state over the same settings.
    void restart() { state.reset(); }

    void answerSubscription(const Json &answer) { backend.onJson("GET", "/api/subscriptions/me", 200, answer); }
    QString cacheKey(const QString &user = QStringLiteral("u1")) const
    {
        return QStringLiteral("subscription_snapshot_v1:") + user;
    }
    std::optional<Json> cacheEntry(const QString &user = QStringLiteral("u1"))
    {
        const auto text = platform.settings.getString(cacheKey(user));
        if (!text) {
            return std::nullopt;
        }
        return Json::parse(text->toStdString());
    }
    int subscriptionCalls() const { return int(backend.requestsTo("GET", "/api/subscriptions/me").size()); }

    FakePlatform platform;
    FakeBackend backend;
    ManualScheduler scheduler;
    std::optional<QString> currentUser = QStringLiteral("u1");
    std::unique_ptr<LocalAccessState> state;
    ProcessWideStateGuard processWide;
};

} // namespace tovra::testing_access
