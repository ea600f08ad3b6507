#include "features/auth/presentation/authenticated_session_boundary.h"

#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/presentation/auth_screen.h"

#include <QPointer>
#include <QVBoxLayout>

namespace tovra {

namespace {

QCoro::Task<void> awaitRoute(QCoro::Task<QVariant> route)
{
    co_await std::move(route);
}

} // namespace

AuthenticatedSessionBoundary::AuthenticatedSessionBoundary(std::shared_ptr<VpnExitDisconnect> vpn, QWidget *child,
                                                           QWidget *parent)
    : QWidget(parent)
    , _vpn(std::move(vpn))
    , _child(child ? child : new QWidget)
{
    setObjectName(QStringLiteral("authenticatedSessionBoundary"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_child);
    _invalidationSubscription = AuthLocalSession::terminalInvalidationGenerations().listen(this, [this](qint64 epoch) {
        detach(_handleTerminalInvalidation(epoch), QStringLiteral("end the signed-in session"));
    });
}

AuthenticatedSessionBoundary::~AuthenticatedSessionBoundary()
{
    AuthLocalSession::terminalInvalidationGenerations().cancel(_invalidationSubscription);
}

QCoro::Task<void> AuthenticatedSessionBoundary::_handleTerminalInvalidation(qint64 epoch)
{
    if (epoch != AuthLocalSession::loginEpoch() || _handling) {
        co_return;
    }
    MountedGuard guard(this);
    // Only through `self` once a wait has passed: the boundary may be gone.
    QPointer<AuthenticatedSessionBoundary> self(this);
    _handling = true;

    std::shared_ptr<VpnExitDisconnect> vpn = _vpn;
    if (vpn) {
        try {
            const VpnExitDisconnect::Outcome outcome = co_await vpn->disconnectForExit();
            Q_UNUSED(outcome);
        } catch (...) {
            // The session ends all the same.
        }
    }
    if (epoch != AuthLocalSession::loginEpoch()) {
        // A new sign-in happened meanwhile: it is left alone.
        if (self) {
            self->_handling = false;
        }
        co_return;
    }
    try {
        co_await AuthLocalSession::clear();
    } catch (...) {
        // Whoever published the event has usually cleared already.
    }
    if (!guard.mounted() || epoch != AuthLocalSession::loginEpoch()) {
        if (self) {
            self->_handling = false;
        }
        co_return;
    }
    if (Navigator *root = Navigator::rootOf(this)) {
        detach(awaitRoute(root->pushAndRemoveAll(new AuthScreen)), QStringLiteral("open the sign-in screen"));
    }
    // The flag stays set: the boundary goes away with the shell.
}

} // namespace tovra
