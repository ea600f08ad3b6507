#pragma once

// The account screens' window and fake backend, with every VPN service the shell
// makes standing on a scripted runtime, and helpers for a signed-in user, the
// access answers and pictures of the window in each theme and language.

#include "core/vpn/vpn_service_factory.h"
#include "features/subscription/data/local_access_state.h"
#include "tests/features/auth/account_screens_fixture.h"
#include "tests/support/text_fit.h"
#include "tests/support/fake_xray_runtime.h"

#include <nlohmann/json.hpp>

#include <QList>

namespace tovra {

class ShellScreensTest : public AccountScreensTest {
protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override
    {
        AccountScreensTest::SetUp();
        VpnServiceFactory::setRuntimeMakerForTests([this](const VpnDiagnosticsSink &) {
            auto runtime = std::make_shared<FakeXrayRuntime>();
            if (configureRuntime) {
                configureRuntime(*runtime);
            }
            runtimes << runtime;
            return runtime;
        });
    }

    void TearDown() override
    {
        backend.closeAllConnections();
        AccountScreensTest::TearDown();
    }

    void signIn(const QString &displayName = QStringLiteral("Ann"),
                const QString &email = QStringLiteral("ann@example.com"))
    {
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A1"), QStringLiteral("R1"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), email, displayName,
                                                    AuthLocalSession::sessionGeneration()));
    }

    static Json subscription(const char *plan, const char *status, bool isActive, int daysLeft)
    {
        return {{"subscription", {{"id", "sub_1"}, {"plan", plan}, {"status", status}}},
                {"access", {{"isActive", isActive}, {"daysLeft", daysLeft}}}};
    }
    // The plan and whether the trial was used, as the backend tells them.
    void answerAccess(const Json &subscriptionAnswer, bool trialUsed)
    {
        backend.onJson("GET", "/api/subscriptions/me", 200, subscriptionAnswer);
        backend.onJson("GET", "/api/auth/me", 200,
                       Json{{"user", {{"id", "u1"}, {"email", "ann@example.com"}, {"trialUsed", trialUsed}}}});
    }

    // Runs the event loop and the due virtual time until `task` has ended.
    void awaitTask(QCoro::Task<void> task)
    {
        auto done = std::make_shared<bool>(false);
        detach(
            [](QCoro::Task<void> inner, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
                co_await std::move(inner);
                *flag = true;
            }(std::move(task), done),
            QStringLiteral("test task"));
        EXPECT_TRUE(pumpUntil([&] { return *done; })) << "the awaited operation did not end";
    }

    // Saves the window under <build>/tests/<folder>/<name>.png for a look by eye.
    void renderTo(const QString &folder, const QString &name)
    {
        pumpFor(3);
        const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + folder;
        QDir().mkpath(path);
        expectTextsFit(window.get(), window.get());
        EXPECT_TRUE(window->grab().save(path + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    std::function<void(FakeXrayRuntime &)> configureRuntime;
    QList<std::shared_ptr<FakeXrayRuntime>> runtimes;
};

} // namespace tovra
