#pragma once

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

class QLabel;

namespace tovra {

// What the main shell needs of the VPN to leave the application: disconnect and
// say whether the status is disconnected afterwards, with the last error message.
// The VPN controller implements it.
class VpnExitDisconnect {
public:
    struct Outcome {
        bool disconnected = true;
        std::optional<QString> lastErrorMessage;
    };
    virtual ~VpnExitDisconnect() = default;
    virtual QCoro::Task<Outcome> disconnectForExit() = 0;
};

// The VPN did not end up disconnected before the application exited.
class ApplicationExitStateError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Waits for the disconnect; fails unless the status is then disconnected.
QCoro::Task<void> disconnectForApplicationExit(std::shared_ptr<VpnExitDisconnect> vpn);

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
