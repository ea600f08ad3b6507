#include "platform/real_platform.h"

#include <QSystemTrayIcon>
#include <QWidget>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// A toast no notification service took goes to the host's tray icon, found among
// the host window's children, but only while that icon is shown.
TEST(TrayMessageFallback, FindsTheHostsShownTrayIcon)
{
    EXPECT_EQ(hostTrayIcon(nullptr), nullptr);
    EXPECT_FALSE(showToastAsTrayMessage(nullptr, QStringLiteral("Support replied"), QStringLiteral("Open Tovra to view.")));

    QWidget hostWindow;
    auto *view = new QWidget(&hostWindow);
    EXPECT_EQ(hostTrayIcon(view->window()), nullptr) << "no tray icon yet";

    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkBlue);
    auto *icon = new QSystemTrayIcon(QIcon(pixmap), &hostWindow);
    EXPECT_EQ(hostTrayIcon(&hostWindow), nullptr) << "an icon not shown cannot carry a message";
    EXPECT_FALSE(showToastAsTrayMessage(&hostWindow, QStringLiteral("Support replied"), QString()));

    icon->show();
    EXPECT_EQ(hostTrayIcon(view->window()), icon);
    EXPECT_TRUE(showToastAsTrayMessage(view->window(), QStringLiteral("<b>Support</b> replied"),
                                       QStringLiteral("Open Tovra to view.")));
}

} // namespace
} // namespace tovra
