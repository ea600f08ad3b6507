#pragma once

// The account screens' window, clock and fake backend, with a signed-in user whose
// plan rights the backend reports, and helpers for the in-window dialogs.

#include "tests/features/auth/account_screens_fixture.h"
#include "tests/support/text_fit.h"

#include "app/app_strings.h"
#include "engine/ui/dialogs.h"
#include "features/subscription/data/tariff_pricing.h"
#include "shared/widgets/motion.h"
#include "features/subscription/presentation/plan_customize_dialogs.h"
#include "features/subscription/data/local_access_state.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace tovra {

using Json = nlohmann::ordered_json;

inline Json subscriptionReply(const char *plan, const char *status, bool isActive, int daysLeft, Json extra = Json::object())
{
    Json subscription = {{"id", "sub_1"}, {"plan", plan}, {"status", status}};
    for (const auto &[key, value] : extra.items()) {
        subscription[key] = value;
    }
    return {{"subscription", subscription}, {"access", {{"isActive", isActive}, {"daysLeft", daysLeft}}}};
}

inline Json accountReply(bool trialUsed)
{
    return {{"user", {{"id", "u1"}, {"email", "ann@example.com"}, {"trialUsed", trialUsed}}}};
}

class PlansScreensTest : public AccountScreensTest {
protected:
    void SetUp() override
    {
        AccountScreensTest::SetUp();
        // A route below the screens, so that they can be closed.
        detach(keepRoute(navigator->push(new QWidget)), QStringLiteral("base route"));
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A0"), QStringLiteral("R0"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
        backend.onJson("GET", "/api/auth/me", 200, accountReply(false));
        backend.onJson("GET", "/api/subscriptions/me", 200, subscriptionReply("NONE", "NONE", false, 0));
        backend.onJson("GET", "/api/public/currency-rates", 200,
                       Json{{"asOf", "2026-01-01"}, {"source", "test"}, {"rubPerUnit", {{"USD", 80}, {"EUR", 100}, {"BRL", 16}}}});
    }

    void TearDown() override
    {
        // A refresh the last step started (after a change, on a live notice) must end
        // before the process-wide reset deletes the state it resumes into.
        window.reset();
        pumpUntil([] { return !LocalAccessState::instance().refreshing(); });
        AccountScreensTest::TearDown();
    }

    LocalAccessState &access() { return LocalAccessState::instance(); }

    // The dialog open in the window now, or null.
    QWidget *dialog() { return openDialog(window.get()); }
    QWidget *waitForDialog(const char *name)
    {
        return waitForDialogNamed(window.get(), name,
                                  [this](const std::function<bool()> &done) { return pumpUntil(done); });
    }
    bool waitForNoDialog()
    {
        return pumpUntil([&] { return dialog() == nullptr; });
    }

    template<typename T = QWidget>
    static T *find(QWidget *root, const QString &name)
    {
        return root ? root->findChild<T *>(name) : nullptr;
    }
    static QString labelText(QWidget *root, const QString &name)
    {
        auto *label = find<QLabel>(root, name);
        return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
    }
    void press(QWidget *root, const QString &name)
    {
        auto *target = find<QAbstractButton>(root, name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        ASSERT_TRUE(target->isEnabled()) << name.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
        pumpFor(3);
    }

    // Every visible text of `root` is whole and inside the window.
    void expectTextsFit(QWidget *root) { tovra::expectTextsFit(window.get(), root); }

    // Saves the window in the dark and in the light theme under the build folder.
    void renderBothThemes(const QString &name)
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/plans-screens");
        QDir().mkpath(folder);
        for (const bool dark : {true, false}) {
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            pumpFor(4);
            finishTransitions(window.get()); // the picture is of the end state
            expectTextsFit(window.get());
            const QString file = folder + QLatin1Char('/') + name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")) +
                                 QStringLiteral(".png");
            EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
        }
        applyAppTheme(AppTheme::darkTheme());
        pumpFor(4);
    }
};

} // namespace tovra
