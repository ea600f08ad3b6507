#pragma once

// The notifications fixture with a 390 × 860 window around a root navigator, a
// live-updates instance of the test's own, and screenshots in both themes.

#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/navigator.h"
#include "features/notifications/data/account_live_updates.h"
#include "shared/widgets/motion.h"
#include "tests/features/notifications/notifications_fixture.h"
#include "tests/support/text_fit.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace tovra {

inline QCoro::Task<void> keepScreenRoute(QCoro::Task<QVariant> route)
{
    co_await std::move(route);
}

// Lets the test notify the live-update listeners itself.
class TestLiveUpdates : public AccountLiveUpdates {
public:
    using AccountLiveUpdates::AccountLiveUpdates;
    void announce() { emit changed(); }
};

class ScreensTestBase : public NotificationsTestBase {
protected:
    void SetUp() override
    {
        NotificationsTestBase::SetUp();
        applyAppTheme(AppTheme::darkTheme());
        auto owned = std::make_unique<TestLiveUpdates>(
            AccountLiveUpdatesOptions{.http = backendClientOptions(BackendClientProfile::changeFeed, backend.origin())});
        live = owned.get();
        AccountLiveUpdates::setInstanceForTests(std::move(owned));
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new Navigator(window.get());
        layout->addWidget(navigator);
        // The route the screens are pushed over.
        navigator->push(new QWidget);
        window->resize(390, 860);
        window->show();
    }
    void TearDown() override
    {
        window.reset();
        pumpFor(5);
        AccountLiveUpdates::resetInstanceForTests();
        applyAppTheme(AppTheme::darkTheme());
        NotificationsTestBase::TearDown();
    }

    template<typename T>
    T *open(T *screen)
    {
        detach(keepScreenRoute(navigator->push(screen)), QStringLiteral("test route"));
        pumpFor(3);
        return screen;
    }
    template<typename T>
    T *topAs()
    {
        return qobject_cast<T *>(navigator->top());
    }

    template<typename T = QWidget>
    static T *child(QWidget *root, const char *name)
    {
        return root->findChild<T *>(QString::fromLatin1(name));
    }
    // The texts of visible labels with this object name, in layout order.
    static QStringList visibleTexts(QWidget *root, const char *name)
    {
        QStringList out;
        for (QLabel *label : root->findChildren<QLabel *>(QString::fromLatin1(name))) {
            if (label->isVisibleTo(root)) {
                out << label->text();
            }
        }
        return out;
    }
    static void click(QWidget *target) { QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center()); }

    // Saves the window as it looks now under the build folder, for a look by eye.
    void render(const QString &name)
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/live-notify");
        QDir().mkpath(folder);
        pumpFor(3);
        finishTransitions(window.get()); // the picture is of the end state
        expectTextsFit(window.get(), window.get());
        EXPECT_TRUE(window->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    // Builds the screen anew in each theme (screens take their colours when built)
    // and saves it as <name>_dark.png and <name>_light.png.
    void renderBothThemes(const QString &name, const std::function<void()> &openScreen)
    {
        for (const bool dark : {true, false}) {
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            openScreen();
            settle();
            render(name + (dark ? QStringLiteral("_dark") : QStringLiteral("_light")));
            while (navigator->canPop()) {
                navigator->pop();
                pumpFor(3);
            }
        }
        applyAppTheme(AppTheme::darkTheme());
    }

    std::unique_ptr<QWidget> window;
    Navigator *navigator = nullptr;
    TestLiveUpdates *live = nullptr;
};

} // namespace tovra
