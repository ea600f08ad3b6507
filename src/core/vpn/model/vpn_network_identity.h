#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

// Identifies the physical networks that carry the IPv4 default route, so that the
// connection controller can tell a missing or changed network from a tunnel failure.
class VpnNetworkIdentitySource {
public:
    virtual ~VpnNetworkIdentitySource() = default;

    // The identity text; the empty text when no physical network has a default
    // route; none when it cannot be told. Never throws.
    virtual QCoro::Task<std::optional<QString>> readVpnNetworkIdentity() = 0;
};

// Answers none every time: a platform without a probe never reports a missing or
// changed network, so nothing is ever held back on its account.
class UnknownVpnNetworkIdentity final : public VpnNetworkIdentitySource {
public:
    QCoro::Task<std::optional<QString>> readVpnNetworkIdentity() override { co_return std::nullopt; }
};

} // namespace tovra
