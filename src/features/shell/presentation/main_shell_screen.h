#pragma once

#include "core/vpn/vpn_exit_disconnect.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

class QLabel;

namespace tovra {

// The signed-in main shell. For its lifetime it holds the exit clean-up slot of
// the window lifecycle (with an owner token of its own), so that Exit first
// disconnects the VPN.
class MainShellScreen : public QWidget {
    Q_OBJECT
public:
    // Without a disconnect, the shell has no VPN to stop (nothing connects yet).
    explicit MainShellScreen(std::shared_ptr<VpnExitDisconnect> vpn = nullptr, QWidget *parent = nullptr);
    ~MainShellScreen() override;

    const QObject *exitCleanupOwner() const { return &_exitCleanupOwner; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> _disconnectForApplicationExit();
    void _retranslate();

    std::shared_ptr<VpnExitDisconnect> _vpn;
    QObject _exitCleanupOwner;
    QLabel *_title;
};

} // namespace tovra
