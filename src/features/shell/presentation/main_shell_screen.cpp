/*
 * Builds the signed-in frame around the session's VPN controller and keeps it in step with
 * language, theme, width and unread count. The constructor makes the controller, then the bar,
 * tabs and navigation, and draws once. Later a tap or a plans link goes through _openTab, which
 * stores _selectedIndex and calls _redraw; title, page, labels and icons are all derived from that
 * index. _redraw uses _title and _tabs unchecked, so both must be built first. The destructor
 * undoes the registrations with the application-wide services before the child widgets go.
 */
#include "features/shell/presentation/main_shell_screen.h"

#include "shared/widgets/fitted_text.h"

#include "shared/widgets/screen_text.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "core/vpn/vpn_controller.h"
#include "core/vpn/vpn_exit_disconnect.h"
#include "engine/async/detach.h"
#include "engine/async/scheduler.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "engine/ui/theme_roles.h"
#include "features/auth/presentation/authenticated_session_boundary.h"
#include "features/home/presentation/home_screen.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/notifications/data/notification_alert_controller.h"
#include "features/notifications/presentation/notification_bell_button.h"
#include "features/notifications/presentation/notifications_screen.h"
#include "features/profile/presentation/profile_screen.h"
#include "features/shell/presentation/session_vpn_controller.h"
#include "features/settings/presentation/app_updates_screen.h"
#include "features/settings/presentation/settings_content.h"
#include "features/settings/data/local_settings_state.h"
#include "features/subscription/presentation/devices_and_family_screen.h"
#include "features/subscription/presentation/subscription_screen.h"
#include "shared/widgets/app_update_banner.h"
#include "shared/widgets/screen_app_bar.h"
#include "shared/window/windows_desktop_lifecycle.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tovra {

namespace {

// In logical pixels. The shapes in tabIcon are written as coordinates in a 24 by 24 square and are
// not scaled by this constant, so changing it alone would crop or pad them.
constexpr int kIconSize = 24;

// The screen returns nothing; its route is awaited only so that it is not left unobserved.
QCoro::Task<void> awaitRoute(QCoro::Task<QVariant> route)
{
    // The task is held by value, so it lives in this coroutine's own frame until the route ends.
    co_await std::move(route);
}


// The plans screen draws no bar of its own; pushed as a page it gets one with a way back.
QWidget *plansPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("plansPage"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *bar = new ScreenAppBar(QStringLiteral("plansPage"), page);
    bar->title()->setFullText(AppStrings::current().tariffs());
    column->addWidget(bar);
    // A screen of its own, not the one in the plans tab: a widget can sit under one parent only.
    column->addWidget(new SubscriptionScreen(page), 1);
    return page;
}

QString tabLabel(const AppStrings &strings, int index)
{
    switch (index) {
    case MainShellScreen::home:
        return strings.home();
    case MainShellScreen::plans:
        return strings.tariffs();
    case MainShellScreen::settings:
        return strings.settings();
    default:
        return strings.profile();
    }
}

QString destinationName(int index)
{
    static const char *const names[] = {"mainShellTabHome", "mainShellTabPlans", "mainShellTabSettings",
                                        "mainShellTabProfile"};
    // There is no fallback as in tabLabel: index must be 0 to 3, and the names stand in the order
    // of the Tab values.
    return QString::fromLatin1(names[index]);
}

// The destination marks: a house, a credit card, a gear and a person, drawn as an
// outline, or filled for the selected destination.
QPixmap tabIcon(int index, bool filled, const QColor &color, qreal ratio)
{
    // The buffer is in physical pixels: at a ratio of 1.5 it measures 36 by 36. Setting the ratio
    // before the painter starts lets the shapes below keep their 24-unit coordinates.
    QPixmap pixmap(QSize(kIconSize, kIconSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(filled ? QBrush(color) : Qt::NoBrush);
    QPainterPath path;
    switch (index) {
    case MainShellScreen::home: {
        // One outline, clockwise from the left eave: the roof peak at (12, 3.5), the right wall,
        // then the doorway as a notch between x 14.5 and 9.5, and the left wall.
        path.moveTo(3, 11);
        path.lineTo(12, 3.5);
        path.lineTo(21, 11);
        path.lineTo(19, 11);
        path.lineTo(19, 20.5);
        path.lineTo(14.5, 20.5);
        path.lineTo(14.5, 14.5);
        path.lineTo(9.5, 14.5);
        path.lineTo(9.5, 20.5);
        path.lineTo(5, 20.5);
        path.lineTo(5, 11);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case MainShellScreen::plans: {
        const QRectF card(2.5, 5, 19, 14);
        p.drawRoundedRect(card, 2.5, 2.5);
        if (filled) {
            // On a filled card, lines in the same colour would not show. Clear mode cuts the
            // stripe and the short line out as transparent gaps, through which the bar is seen.
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.fillRect(QRectF(2.5, 8.5, 19, 2.6), Qt::transparent);
            p.fillRect(QRectF(5.5, 14.5, 5, 1.8), Qt::transparent);
        } else {
            p.drawLine(QPointF(2.5, 9.5), QPointF(21.5, 9.5));
            p.drawLine(QPointF(5.5, 15.5), QPointF(10, 15.5));
        }
        break;
    }
    case MainShellScreen::settings: {
        const QPointF c(12, 12);
        const int teeth = 8;
        // Sixteen steps of 22.5 degrees, alternating radius 9.5 (tooth) and 7.2 (gap). Both ends
        // of a step share its radius, and the jump to the next radius draws the tooth's flank.
        // Step 0 runs from (21.5, 12) to about (20.8, 15.6); step 1 starts at the same angle, at
        // about (18.7, 14.8).
        for (int i = 0; i < teeth * 2; ++i) {
            const qreal angle = (M_PI * 2 * i) / (teeth * 2);
            const qreal next = (M_PI * 2 * (i + 1)) / (teeth * 2);
            const qreal r = (i % 2 == 0) ? 9.5 : 7.2;
            const QPointF a(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
            const QPointF b(c.x() + r * std::cos(next), c.y() + r * std::sin(next));
            if (i == 0) {
                path.moveTo(a);
            } else {
                path.lineTo(a);
            }
            path.lineTo(b);
        }
        path.closeSubpath();
        path.addEllipse(c, 3, 3);
        // With the even-odd rule the circle inside the gear's outline counts as outside, so the
        // hub stays open in the filled icon too.
        path.setFillRule(Qt::OddEvenFill);
        p.drawPath(path);
        break;
    }
    default: {
        p.drawEllipse(QPointF(12, 8), 4, 4);
        path.moveTo(4, 21);
        path.cubicTo(4, 15.5, 8, 13.5, 12, 13.5);
        path.cubicTo(16, 13.5, 20, 15.5, 20, 21);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    }
    return pixmap;
}

} // namespace

MainShellScreen::MainShellScreen(QWidget *parent)
    : QWidget(parent)
    , _settings(&LocalSettingsState::instance())
    , _notificationAlerts(std::make_unique<NotificationAlertController>())
{
    setObjectName(QStringLiteral("mainShellScreen"));

    // Made before the rest, because the exit clean-up, the banner, the tabs and the session
    // boundary below all take it.
    _vpnController = makeSessionVpnController();

    // The clean-up holds the controller itself: an Exit that started keeps it even
    // when the shell goes away meanwhile.
    WindowsDesktopLifecycle::instance().registerExitCleanup(
        &_exitCleanupOwner, [vpn = _vpnController]() { return disconnectForApplicationExit(vpn); });

    // Remembered before listening, so that a settings change which leaves the language alone is
    // recognised as such from the first one on.
    _lastLanguage = _settings->language();
    _settingsListener = _settings->addListener(this, [this] { _onSettingsChanged(); });

    AccountLiveUpdates::instance().start();

    // Becomes null when the shell is destroyed; callbacks held by other objects test it instead of
    // relying on a bare this.
    QPointer<MainShellScreen> self(this);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("mainShellContent"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_buildAppBar());
    // The banner gets a weak pointer, so neither it nor the updates screen it opens prolongs the
    // controller's life. The navigator is looked up from the clicked widget at the time of the
    // click.
    auto *banner = new AppUpdateBanner(
        [weak = std::weak_ptr<VpnController>(_vpnController)](QWidget *origin) {
            if (Navigator *navigator = Navigator::of(origin)) {
                detach(awaitRoute(navigator->push(new AppUpdatesScreen(mayInstallThrough(weak)))),
                       QStringLiteral("open updates screen"));
            }
        },
        content);
    // Runs on every settings notification, not just on a change of language as _onSettingsChanged
    // does. The banner is the listener's context object.
    _settings->addListener(banner, [banner] { banner->refresh(); });
    column->addWidget(banner);
    _tabs = new QStackedWidget(content);
    _tabs->setObjectName(QStringLiteral("mainShellTabs"));
    // The order of these four additions must match the Tab values, because _redraw passes
    // _selectedIndex straight to the stack: the second page added is index 1, plans.
    _tabs->addWidget(_buildHomeTab());
    _tabs->addWidget(new SubscriptionScreen);
    _tabs->addWidget(_buildSettingsTab());
    auto *profileTab = new ProfileScreen([self] {
        if (self) {
            self->_openTab(plans);
        }
    });
    // Signing out takes the VPN down at once, not when the shell goes after the backend's answer.
    connect(profileTab, &ProfileScreen::signOutStarted, this, [vpn = _vpnController] {
        detach(vpn->disconnect(), QStringLiteral("disconnect for sign-out"));
    });
    _tabs->addWidget(profileTab);
    column->addWidget(_tabs, 1);
    column->addWidget(_buildBottomNavigation());

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new AuthenticatedSessionBoundary(_vpnController, content, this));

    _notificationAlerts->inbox().addListener(this, [this] { _rebuildBell(); });
    // The icons are finished pixmaps with the colour painted in, so a change of theme has to draw
    // them anew.
    ThemeRolesState::instance().addListener(this, [this] { _paintTabIcons(); });
    _redraw();

    // On a later turn, once the shell is on its navigator: a start by a toast opens
    // the notifications at once.
    Scheduler::instance().post([self] {
        // The pointer covers a shell already deleted, isDisposed one that is still in memory. The
        // inner callback repeats the test because it can run later than this turn.
        if (!self || isDisposed(self.data())) {
            return;
        }
        detach(self->_notificationAlerts->start([self] {
                   if (self && !isDisposed(self.data())) {
                       self->_openNotifications();
                   }
               }),
               QStringLiteral("start the notification alerts"));
    });
}

// The tabs are child widgets, deleted by QWidget's destructor after this body, so they still exist
// while the services are stopped and the controller is disposed.
MainShellScreen::~MainShellScreen()
{
    // Only this shell's registration goes: a newer shell's survives.
    WindowsDesktopLifecycle::instance().unregisterExitCleanup(&_exitCleanupOwner);
    _notificationAlerts->dispose();
    AccountLiveUpdates::instance().stop();
    // Left to Qt, the connection would end only in QObject's destructor, when the members that
    // _onSettingsChanged uses are already gone.
    QObject::disconnect(_settingsListener);
    // Last: disposing the controller disconnects a tunnel that is still up.
    _vpnController->dispose();
}

QWidget *MainShellScreen::_buildHomeTab()
{
    QPointer<MainShellScreen> self(this);
    return new HomeScreen(_vpnController, [self] {
        if (self) {
            self->_openTab(plans);
        }
    });
}

QWidget *MainShellScreen::_buildSettingsTab()
{
    return new SettingsContent(_vpnController);
}

QWidget *MainShellScreen::_buildAppBar()
{
    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("mainShellAppBar"));
    bar->setProperty("tovraRole", QStringLiteral("appBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setFixedHeight(56);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 8, 0);
    _title = new QLabel(bar);
    _title->setObjectName(QStringLiteral("mainShellTitle"));
    _title->setTextFormat(Qt::PlainText);
    _title->setProperty("tovraRole", QStringLiteral("appBarTitle"));
    row->addWidget(_title, 1);
    // A layout of its own keeps the bell's place at the right edge while _rebuildBell swaps the
    // button.
    _bellSlot = new QHBoxLayout;
    _bellSlot->setContentsMargins(0, 0, 0, 0);
    row->addLayout(_bellSlot);
    // Must follow the creation of _bellSlot: without a slot _rebuildBell returns and no bell
    // appears.
    _rebuildBell();
    return bar;
}

QWidget *MainShellScreen::_buildBottomNavigation()
{
    auto *bar = new QWidget;
    _navigation = bar;
    bar->setObjectName(QStringLiteral("mainShellNavigation"));
    setSnackBarFloor(bar); // its tabs stay usable under a snack bar
    bar->setProperty("tovraRole", QStringLiteral("bottomNavigation"));
    bar->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 6, 4, 8);
    row->setSpacing(0);
    auto *group = new QButtonGroup(bar);
    // Exclusive, so a tap on the selected tab cannot uncheck it. _openTab ignores such a tap and
    // does not redraw, so nothing would restore the mark.
    group->setExclusive(true);
    for (int index = 0; index < kTabCount; ++index) {
        auto *destination = new QToolButton(bar);
        destination->setObjectName(destinationName(index));
        destination->setCheckable(true);
        destination->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        destination->setIconSize(QSize(kIconSize, kIconSize));
        // Together with the equal stretch below this gives the destinations equal shares of the
        // bar, which _fitTabLabels counts on.
        destination->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        destination->setMinimumHeight(56);
        group->addButton(destination, index);
        row->addWidget(destination, 1);
        _destinations << destination;
        // Listens to clicked, which setChecked does not emit, so the selection made in _redraw
        // does not lead back into _openTab.
        connect(destination, &QToolButton::clicked, this, [this, index] { _openTab(index); });
    }
    return bar;
}

QWidget *MainShellScreen::tab(int index) const
{
    // Null before the stack is built and for an index without a page.
    return _tabs ? _tabs->widget(index) : nullptr;
}

void MainShellScreen::_openTab(int index)
{
    // The range check protects _selectedIndex, which later picks the page and the title: -1 or 4
    // leaves the current tab as it is.
    if (index == _selectedIndex || index < 0 || index >= kTabCount) {
        return;
    }
    _selectedIndex = index;
    _redraw();
}

void MainShellScreen::_rebuildBell()
{
    if (!_bellSlot) {
        return;
    }
    // The inbox tells of every refresh, though most change nothing the bell shows
    // (the change feed's every answer reloads it, also while the window is hidden).
    const int unread = _notificationAlerts->inbox().unreadCount();
    // The tooltip is compared as well because its text depends on the language: with 3 unread both
    // times, a bell made in the other language is still replaced.
    if (_bell && _bell->unreadCount() == unread
        && _bell->toolTip() == NotificationBellButton::tooltipFor(unread, screenIsRussian())) {
        return;
    }
    if (_bell) {
        _bellSlot->removeWidget(_bell);
        // Deletion waits for the event loop, so a bell whose own handler is still running is not
        // destroyed beneath it.
        _bell->deleteLater();
    }
    QPointer<MainShellScreen> self(this);
    _bell = new NotificationBellButton(unread, [self] {
        if (self && !isDisposed(self.data())) {
            self->_openNotifications();
        }
    });
    _bellSlot->addWidget(_bell);
}

void MainShellScreen::_openNotifications()
{
    // Without a navigator above the shell there is nowhere to push the page, and the request is
    // dropped.
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        return;
    }
    NotificationRoutes routes;
    // The routes are factories: each page is built when its route is called, not when the
    // notifications open.
    routes.subscription = [] { return plansPage(); };
    routes.devicesAndFamily = [](std::function<void()> onOpenPlans) -> QWidget * {
        return new DevicesAndFamilyScreen(std::move(onOpenPlans), &AccountLiveUpdates::instance());
    };
    detach(awaitRoute(navigator->push(new NotificationsScreen(_notificationAlerts->inbox(), std::move(routes)))),
           QStringLiteral("open the notifications"));
}

AppUpdateMayInstall MainShellScreen::mayInstallThrough(std::weak_ptr<VpnController> vpn)
{
    return [vpn]() -> QCoro::Task<bool> {
        // This strong reference lives in the coroutine and keeps the controller alive across the
        // await below. The capture belongs to the lambda object and is not read again after this
        // line.
        std::shared_ptr<VpnController> controller = vpn.lock();
        if (!controller) {
            co_return false;
        }
        co_return co_await controller->canInstallAppUpdate();
    };
}

void MainShellScreen::_onSettingsChanged()
{
    const LocalLanguage language = _settings->language();
    // Of all the settings only the language affects what _redraw shows, so other changes end here.
    if (language == _lastLanguage) {
        return;
    }
    _lastLanguage = language;
    if (!isDisposed(this)) {
        _redraw();
    }
}

void MainShellScreen::_redraw()
{
    ++_redrawCount;
    const AppStrings strings(_settings->language());
    _title->setText(tabLabel(strings, _selectedIndex));
    _tabs->setCurrentIndex(_selectedIndex);
    for (int index = 0; index < _destinations.size(); ++index) {
        _destinations[index]->setText(tabLabel(strings, index));
        // Qt refuses to uncheck the checked button of an exclusive group. Going from 0 to 1
        // through a plans link, the call for 0 has no effect, and checking 1 then releases 0.
        _destinations[index]->setChecked(index == _selectedIndex);
    }
    _paintTabIcons();
    // Has to come after the new texts are set, since it measures them.
    _fitTabLabels();
}

void MainShellScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _fitTabLabels();
}

void MainShellScreen::_fitTabLabels()
{
    if (!_navigation || _destinations.isEmpty()) {
        return;
    }
    // The theme's label size, made smaller (all four alike) when a language's
    // longest label would not fit its quarter of the bar.
    const int bar = _navigation->width() > 0 ? _navigation->width() : width();
    // The 10 pixels are kept free in each share: a bar 360 wide leaves 360 / 4 - 10 = 80 for a
    // label.
    const int room = bar / kTabCount - 10;
    double points = AppTheme::kBottomNavigationLabelPoints;
    // Tries sizes downwards in half points until every label fits. If none above 8 does, the loop
    // ends with the first size not above 8, which is used unmeasured.
    for (; points > 8; points -= 0.5) {
        // Size and weight are overwritten, so a size set by an earlier fit does not affect the
        // measurement.
        QFont font = _destinations.first()->font();
        font.setPointSizeF(points);
        font.setWeight(QFont::Weight(AppTheme::kBottomNavigationLabelWeight));
        const QFontMetrics metrics(font);
        bool fits = true;
        for (QToolButton *destination : std::as_const(_destinations)) {
            fits = fits && metrics.horizontalAdvance(destination->text()) <= room;
        }
        if (fits) {
            break;
        }
    }
    // Exact comparison works because the same start and steps give the same doubles. It spares
    // restyling the bar on every resize; the initial 0 lets the first fit through.
    if (points == _labelPoints) {
        return;
    }
    _labelPoints = points;
    // An empty sheet removes the local rule, so the size from the surrounding style applies again
    // once the labels fit at full size.
    _navigation->setStyleSheet(points == AppTheme::kBottomNavigationLabelPoints
                                   ? QString()
                                   : QStringLiteral("QToolButton { font-size: %1pt; }").arg(points));
}

void MainShellScreen::_paintTabIcons()
{
    const AppTheme &theme = activeAppTheme();
    // Read on each call, so the icons are drawn at the pixel density the shell has at that moment.
    const qreal ratio = devicePixelRatioF();
    for (int index = 0; index < _destinations.size(); ++index) {
        const bool selected = index == _selectedIndex;
        _destinations[index]->setIcon(QIcon(tabIcon(index, selected,
                                                    selected ? theme.bottomNavigationIndicator : theme.bodyMedium,
                                                    ratio)));
    }
}

} // namespace tovra
