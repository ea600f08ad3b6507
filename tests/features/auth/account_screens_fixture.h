#pragma once

// A window with a root navigator, the loopback fake backend behind every account
// call, the manual clock, and helpers to drive the account screens like a user.

#include "app/theme/app_theme.h"
#include "core/api/backend_http_client.h"
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_device_identity.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/settings/data/local_settings_state.h"
#include "shared/window/windows_desktop_lifecycle.h"
#include "tests/support/event_pump.h"
#include "tests/support/text_fit.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/screen_window.h"
#include "tests/support/process_wide_state_guard.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tovra {

inline const char *const kAccountReply = R"({"accessToken":"A1","refreshToken":"R1",
    "user":{"id":"u1","email":"ann@example.com","username":"ann"},
    "device":{"id":"d1","installationId":"srv-inst-1"}})";

class AccountScreensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Scheduler::setInstance(&scheduler);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        runSync(LocalSettingsState::instance().ensureLoaded());
        setLanguage(LocalLanguage::english);
        applyAppTheme(AppTheme::darkTheme());
        navigator = showNavigatorWindow(window);
    }

    void TearDown() override
    {
        window.reset();
        // The account's long poll a shell started ends at its next check, and a request
        // a screen started runs on after the screen closed: both end here, while the
        // clock they wait on is still this test's.
        AccountLiveUpdates::instance().stop();
        for (int pass = 0; pass < 3; ++pass) {
            pumpEventsUntil(scheduler, [] { return BackendHttpClient::requestsInFlight() == 0; });
            scheduler.advance(AccountLiveUpdates::kFailurePause);
        }
        pumpFor(5);
        processWide.resetAll();
    }

    void setLanguage(LocalLanguage language) { (void)runSync(LocalSettingsState::instance().setLanguage(language)); }

    // Shows `screen` as a route of the root navigator.
    template<typename T>
    T *open(T *screen)
    {
        detach(keepRoute(navigator->push(screen)), QStringLiteral("test route"));
        pumpFor(3);
        return screen;
    }

    // Event-loop turns and due virtual-time posts until `done`. The real-time cap
    // only keeps a broken test from hanging (loopback replies take real turns).
    bool pumpUntil(const std::function<bool()> &done)
    {
        if (!pumpEventsUntil(scheduler, done)) {
            return false;
        }
        scheduler.runDue();
        QCoreApplication::processEvents();
        return true;
    }
    void pumpFor(int turns) { pumpEventTurns(scheduler, turns); }
    void advance(int ms)
    {
        backend.letExchangesEnd(scheduler);
        scheduler.advance(Milliseconds(ms));
        QCoreApplication::processEvents();
    }

    template<typename T>
    T *topAs()
    {
        return qobject_cast<T *>(navigator->top());
    }
    template<typename T>
    bool waitForTop()
    {
        return pumpUntil([this] { return topAs<T>() != nullptr; });
    }

    static QLineEdit *field(QWidget *screen, const char *key)
    {
        auto *edit = screen->findChild<QLineEdit *>(QString::fromLatin1(key));
        EXPECT_NE(edit, nullptr) << key;
        return edit;
    }
    static QPushButton *button(QWidget *screen, const char *key)
    {
        auto *found = screen->findChild<QPushButton *>(QString::fromLatin1(key));
        EXPECT_NE(found, nullptr) << key;
        return found;
    }
    // The visible text of a labelled box (empty while hidden).
    static QString shownText(QWidget *screen, const char *key)
    {
        auto *box = screen->findChild<QWidget *>(QString::fromLatin1(key));
        if (!box || box->isHidden()) {
            return QString();
        }
        if (auto *label = qobject_cast<QLabel *>(box)) {
            return label->text();
        }
        auto *label = box->findChild<QLabel *>();
        return label ? label->text() : QString();
    }

    static void type(QLineEdit *edit, const QString &text)
    {
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }
    static void enter(QLineEdit *edit) { QTest::keyClick(edit, Qt::Key_Return); }
    static void click(QPushButton *target) { QTest::mouseClick(target, Qt::LeftButton); }

    // Saves the window as it looks now (under the build folder) for a look by eye.
    void render(const QString &name)
    {
        pumpFor(2);
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/account-screens");
        QDir().mkpath(folder);
        expectTextsFit(window.get(), window.get());
        EXPECT_TRUE(window->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    FakePlatform platform;
    FakeBackend backend;
    ManualScheduler scheduler;
    std::unique_ptr<QWidget> window;
    Navigator *navigator = nullptr;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

} // namespace tovra
