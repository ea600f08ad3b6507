// The splash screen's default routing, apart from the screen itself: naming the
// session store, the auth backend and the screens after the splash links all of
// them, which the application's first module (what draws the first frame) must not.
#include "features/splash/presentation/splash_screen.h"

#include "engine/async/detach.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/presentation/auth_screen.h"
#include "features/shell/presentation/main_shell_screen.h"

namespace tovra {

namespace {

QCoro::Task<void> sendOwedSignOut()
{
    BackendAuthService service;
    co_await service.retryOwedSignOut();
}

// A session ended while the backend was away is ended there too, on the side: the
// user never waits for that backend.
QCoro::Task<bool> signedInAfterOwedSignOut()
{
    detach(sendOwedSignOut(), QStringLiteral("send the owed sign-out"));
    co_return co_await AuthLocalSession::isAuthorized();
}

QCoro::Task<void> restoreWithBackend()
{
    BackendAuthService service;
    co_await service.restoreSession();
}

} // namespace

SplashScreen::Routing SplashScreen::withDefaults(Routing routing)
{
    if (!routing.isSignedIn) {
        routing.isSignedIn = [] { return signedInAfterOwedSignOut(); };
    }
    if (!routing.restoreSession) {
        routing.restoreSession = [] { return restoreWithBackend(); };
    }
    if (!routing.clearSession) {
        routing.clearSession = [] { return AuthLocalSession::clear(); };
    }
    if (!routing.makeSignIn) {
        routing.makeSignIn = [] { return new AuthScreen; };
    }
    if (!routing.makeMainShell) {
        routing.makeMainShell = [] { return new MainShellScreen; };
    }
    return routing;
}

SplashScreen::SplashScreen(Routing routing, QWidget *parent)
    : SplashScreen(CompleteRouting{withDefaults(std::move(routing))}, parent)
{
}

} // namespace tovra
