#include "engine/ui/mounted_guard.h"
#include "engine/ui/shown_listener.h"
#include "engine/ui/theme_roles.h"

#include <QStackedWidget>
#include <QWidget>

#include <memory>

#include <gtest/gtest.h>

using namespace tovra;

TEST(MountedGuard, ReportsGoneOnceTheWidgetIsDeletedOrTakenOffTheScreen)
{
    auto *screen = new QWidget;
    auto *child = new QWidget(screen);
    MountedGuard screenGuard(screen);
    MountedGuard childGuard(child);
    EXPECT_TRUE(screenGuard.mounted());
    EXPECT_TRUE(childGuard);

    markDisposed(screen);
    EXPECT_FALSE(screenGuard.mounted());
    EXPECT_FALSE(childGuard.mounted()) << "everything inside a closed screen is gone too";
    EXPECT_EQ(childGuard.object(), child) << "still alive until its deletion runs";

    delete screen;
    EXPECT_FALSE(screenGuard.mounted());
    EXPECT_FALSE(childGuard.mounted());
    EXPECT_EQ(childGuard.object(), nullptr);
}

TEST(MountedGuard, DeletionAloneIsEnough)
{
    auto *widget = new QWidget;
    MountedGuard guard(widget);
    delete widget;
    EXPECT_FALSE(guard.mounted());
    EXPECT_FALSE(MountedGuard(nullptr).mounted());
}

TEST(ThemeRoles, SettingTheRolesTellsListenersOnlyOnAChange)
{
    const ThemeRoles before = currentThemeRoles();
    QObject context;
    int notified = 0;
    ThemeRolesState::instance().addListener(&context, [&] { ++notified; });

    setCurrentThemeRoles(ThemeRoles::light());
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(currentThemeRoles().surface, QColor(Qt::white));
    setCurrentThemeRoles(ThemeRoles::light());
    EXPECT_EQ(notified, 1);

    ThemeRoles custom = ThemeRoles::light();
    custom.snackBackground = QColor(0x12, 0x34, 0x56);
    setCurrentThemeRoles(custom);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(currentThemeRoles().snackBackground, QColor(0x12, 0x34, 0x56));

    setCurrentThemeRoles(before);
}

namespace {
// A notifier the test can fire.
class Changes : public ChangeNotifier {
public:
    void fire() { notifyListeners(); }
};
} // namespace

// A window closed to the tray rebuilds nothing: a change only comes due, and runs
// once when the window is shown again, however many changes came meanwhile.
TEST(ShownListener, AHiddenWindowRebuildsOnceWhenShownAgain)
{
    Changes changes;
    auto window = std::make_unique<QWidget>();
    auto *screen = new QWidget(window.get());
    int state = 0;
    int shownState = -1;
    int rebuilds = 0;
    addShownListener(changes, screen, [&] {
        ++rebuilds;
        shownState = state;
    });

    state = 1;
    changes.fire();
    EXPECT_EQ(rebuilds, 1) << "a window never shown (a screen being built) rebuilds at once";
    window->show();
    state = 2;
    changes.fire();
    EXPECT_EQ(rebuilds, 2) << "a shown window rebuilds at once";

    window->hide();
    for (state = 3; state < 50; ++state) {
        changes.fire();
    }
    EXPECT_EQ(rebuilds, 2) << "hidden: nothing rebuilt";
    window->show();
    EXPECT_EQ(rebuilds, 3) << "shown again: once";
    EXPECT_EQ(shownState, state) << "with the state as it is now";
    window->hide();
    window->show();
    EXPECT_EQ(rebuilds, 3) << "nothing came due while hidden";

    // Moved into another window, the screen follows that one.
    auto other = std::make_unique<QWidget>();
    other->show();
    other->hide();
    screen->setParent(other.get());
    changes.fire();
    EXPECT_EQ(rebuilds, 3);
    window->hide();
    window->show();
    EXPECT_EQ(rebuilds, 3) << "the old window is not watched for it";
    other->show();
    EXPECT_EQ(rebuilds, 4);

    delete screen;
    changes.fire(); // the listening ended with the screen
    EXPECT_EQ(rebuilds, 4);
}

// A tab that is not the current one rebuilds nothing either: it rebuilds once when
// it becomes current, also when its window was hidden meanwhile.
TEST(ShownListener, ATabThatIsNotCurrentRebuildsOnceWhenShown)
{
    Changes changes;
    auto window = std::make_unique<QWidget>();
    auto *tabs = new QStackedWidget(window.get());
    tabs->addWidget(new QWidget);
    auto *page = new QWidget;
    tabs->addWidget(page);
    auto *screen = new QWidget(page);
    int rebuilds = 0;
    addShownListener(changes, screen, [&] { ++rebuilds; });
    window->show();

    for (int i = 0; i < 10; ++i) {
        changes.fire();
    }
    EXPECT_EQ(rebuilds, 0) << "not the current tab: nothing rebuilt";
    tabs->setCurrentIndex(1);
    EXPECT_EQ(rebuilds, 1) << "made current: once";
    tabs->setCurrentIndex(0);
    tabs->setCurrentIndex(1);
    EXPECT_EQ(rebuilds, 1) << "nothing came due meanwhile";
    changes.fire();
    EXPECT_EQ(rebuilds, 2) << "the current tab rebuilds at once";

    // Not current and its window closed: shown again, the window leaves the tab hidden.
    tabs->setCurrentIndex(0);
    window->hide();
    changes.fire();
    changes.fire();
    window->show();
    EXPECT_EQ(rebuilds, 2);
    tabs->setCurrentIndex(1);
    EXPECT_EQ(rebuilds, 3);

    // Made current while its window is closed: once the window is shown.
    tabs->setCurrentIndex(0);
    window->hide();
    changes.fire();
    tabs->setCurrentIndex(1);
    EXPECT_EQ(rebuilds, 3);
    window->show();
    EXPECT_EQ(rebuilds, 4);
}
