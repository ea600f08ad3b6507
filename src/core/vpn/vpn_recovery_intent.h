#pragma once

// The stored form of the connect target a recovery goes back to (the
// `vpn_recovery_intent` setting): kept across runs, so that a tunnel an earlier run
// left up is adopted with the target it was made for.

#include "core/vpn/model/vpn_connection_types.h"

#include <QString>

namespace tovra {

QString encodeVpnRecoveryIntent(const VpnConnectOptions &options);
// Throws on anything that is not the stored form. The split-tunnel policy is not
// stored: it comes back disabled.
VpnConnectOptions decodeVpnRecoveryIntent(const QString &text);

} // namespace tovra
