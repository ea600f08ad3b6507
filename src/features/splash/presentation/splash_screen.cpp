#include "features/splash/presentation/splash_screen.h"

#include "core/api/backend_api_exception.h"
#include "engine/async/detach.h"
#include "engine/async/scheduler.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/presentation/auth_screen.h"
#include "features/shell/presentation/main_shell_screen.h"
#include "shared/widgets/app_logo_header.h"
#include "shared/widgets/app_phone_frame.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QVBoxLayout>

namespace tovra {

Q_LOGGING_CATEGORY(lcSplash, "tovra.splash")

namespace {

QCoro::Task<void> restoreWithBackend()
{
    BackendAuthService service;
    co_await service.restoreSession();
}

QCoro::Task<void> replaceRoute(Navigator *navigator, QWidget *route)
{
    co_await navigator->pushReplacement(route);
}

} // namespace

SplashScreen::SplashScreen(QWidget *parent)
    : SplashScreen(Routing{}, parent)
{
}

SplashScreen::SplashScreen(Routing routing, QWidget *parent)
    : QWidget(parent)
    , _routing(std::move(routing))
{
    setObjectName(QStringLiteral("splashScreen"));
    if (!_routing.isSignedIn) {
        _routing.isSignedIn = [] { return AuthLocalSession::isAuthorized(); };
    }
    if (!_routing.restoreSession) {
        _routing.restoreSession = [] { return restoreWithBackend(); };
    }
    if (!_routing.clearSession) {
        _routing.clearSession = [] { return AuthLocalSession::clear(); };
    }
    if (!_routing.makeSignIn) {
        _routing.makeSignIn = [] { return new AuthScreen; };
    }
    if (!_routing.makeMainShell) {
        _routing.makeMainShell = [] { return new MainShellScreen; };
    }

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 0, 16, 0);
    column->addStretch(2);
    column->addWidget(new AppLogoHeader(content));
    column->addStretch(3);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new AppPhoneFrame(content, this));

    // Decided on a later turn, once the splash is on the navigator.
    QPointer<SplashScreen> self(this);
    Scheduler::instance().post([self] {
        if (self && !isDisposed(self.data())) {
            detach(self->_decide(), QStringLiteral("choose the route after the splash screen"));
        }
    });
}

QCoro::Task<void> SplashScreen::_decide()
{
    MountedGuard guard(this);
    const Routing routing = _routing;
    bool signedIn = false;
    try {
        signedIn = co_await routing.isSignedIn();
    } catch (const std::exception &error) {
        // An unusable settings file (or session store) must not hold the client on the
        // splash for good: sign-in follows with the defaults, and the file stays as it is.
        qCWarning(lcSplash).noquote() << "the stored session cannot be read, signing in afresh:"
                                      << QString::fromUtf8(error.what());
    }
    if (!guard) {
        co_return;
    }
    bool sessionEnded = false;
    if (signedIn) {
        try {
            co_await routing.restoreSession();
        } catch (const BackendApiException &error) {
            sessionEnded = error.statusCode() == 401;
            qCInfo(lcSplash).noquote() << "session restore failed:" << QString::fromUtf8(error.what());
        } catch (const std::exception &error) {
            // Offline or a backend fault: the shell opens with the stored session.
            qCInfo(lcSplash).noquote() << "session restore failed:" << QString::fromUtf8(error.what());
        }
        if (!guard) {
            co_return;
        }
        if (sessionEnded) {
            co_await routing.clearSession();
            if (!guard) {
                co_return;
            }
        }
    }
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        co_return;
    }
    QWidget *next = (!signedIn || sessionEnded) ? routing.makeSignIn() : routing.makeMainShell();
    detach(replaceRoute(navigator, next), QStringLiteral("leave the splash screen"));
}

} // namespace tovra
