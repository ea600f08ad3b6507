#pragma once

#include "core/vpn/vpn_exit_disconnect.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

namespace tovra {

// Wraps everything that needs a signed-in user. When the backend ends the session
// for good (a terminal invalidation of the current login epoch), it takes the VPN
// down, clears the stored session and leaves the sign-in screen as the only route.
// Events of an epoch that a newer sign-in replaced never act.
class AuthenticatedSessionBoundary : public QWidget {
    Q_OBJECT
public:
    // `vpn` is the shell's VPN (nothing to take down when null); `child` is shown unchanged.
    AuthenticatedSessionBoundary(std::shared_ptr<VpnExitDisconnect> vpn, QWidget *child, QWidget *parent = nullptr);
    ~AuthenticatedSessionBoundary() override;

    QWidget *child() const { return _child; }
    bool isHandling() const { return _handling; }

private:
    QCoro::Task<void> _handleTerminalInvalidation(qint64 epoch);

    std::shared_ptr<VpnExitDisconnect> _vpn;
    QWidget *_child;
    quint64 _invalidationSubscription = 0;
    bool _handling = false;
};

} // namespace tovra
