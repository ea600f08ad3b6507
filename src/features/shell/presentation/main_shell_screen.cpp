#include "features/shell/presentation/main_shell_screen.h"

#include "app/app_strings.h"
#include "engine/async/detach.h"
#include "engine/ui/navigator.h"
#include "features/auth/presentation/authenticated_session_boundary.h"
#include "features/settings/presentation/app_updates_screen.h"
#include "shared/widgets/app_phone_frame.h"
#include "shared/widgets/app_update_banner.h"
#include "shared/window/windows_desktop_lifecycle.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace tovra {

namespace {

// Nothing to disconnect until the shell owns a VPN controller.
class NoVpnToDisconnect final : public VpnExitDisconnect {
public:
    QCoro::Task<Outcome> disconnectForExit() override { co_return Outcome{}; }
};

// The screen returns nothing; its route is awaited only so that it is not left unobserved.
QCoro::Task<void> awaitRoute(QCoro::Task<QVariant> route)
{
    co_await std::move(route);
}

void openAppUpdates(QWidget *origin)
{
    if (Navigator *navigator = Navigator::of(origin)) {
        // Nothing can be connected yet, so an update may always be installed.
        AppUpdateMayInstall mayInstall = []() -> QCoro::Task<bool> { co_return true; };
        detach(awaitRoute(navigator->push(new AppUpdatesScreen(std::move(mayInstall)))),
               QStringLiteral("open updates screen"));
    }
}

} // namespace

MainShellScreen::MainShellScreen(std::shared_ptr<VpnExitDisconnect> vpn, QWidget *parent)
    : QWidget(parent)
    , _vpn(vpn ? std::move(vpn) : std::make_shared<NoVpnToDisconnect>())
{
    setObjectName(QStringLiteral("mainShellScreen"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(new AppUpdateBanner(&openAppUpdates, content));
    _title = new QLabel(content);
    _title->setObjectName(QStringLiteral("mainShellTitle"));
    _title->setTextFormat(Qt::PlainText);
    _title->setAlignment(Qt::AlignCenter);
    _title->setProperty("tovraRole", QStringLiteral("appBarTitle"));
    column->addWidget(_title);
    column->addStretch(1);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // A session the backend ends takes the VPN down and returns to sign-in.
    outer->addWidget(new AuthenticatedSessionBoundary(_vpn, new AppPhoneFrame(content), this));
    _retranslate();

    WindowsDesktopLifecycle::instance().registerExitCleanup(&_exitCleanupOwner,
                                                            [this] { return _disconnectForApplicationExit(); });
}

MainShellScreen::~MainShellScreen()
{
    WindowsDesktopLifecycle::instance().unregisterExitCleanup(&_exitCleanupOwner);
}

QCoro::Task<void> MainShellScreen::_disconnectForApplicationExit()
{
    // The shared pointer keeps the VPN reachable even if the shell goes away meanwhile.
    return disconnectForApplicationExit(_vpn);
}

void MainShellScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void MainShellScreen::_retranslate()
{
    _title->setText(AppStrings::current().home());
}

} // namespace tovra
