#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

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

} // namespace tovra
