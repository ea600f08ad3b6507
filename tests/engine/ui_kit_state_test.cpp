#include "engine/ui/mounted_guard.h"
#include "engine/ui/theme_roles.h"

#include <QWidget>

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
