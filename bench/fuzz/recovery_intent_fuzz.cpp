// libFuzzer target: the stored recovery intent (the connect target a tunnel left up
// by an earlier run is adopted with), as it may be found in the settings. What
// reads writes back as itself.
#include "core/vpn/vpn_recovery_intent.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    VpnConnectOptions intent;
    try {
        intent = decodeVpnRecoveryIntent(QString::fromUtf8(input));
    } catch (...) {
        return 0; // not the stored form: the controller goes on without it
    }
    if (intent.splitTunnelPolicy != VpnSplitTunnelPolicy::disabled())
        fuzz::broken("a stored intent brought a split-tunnel policy back", input);
    try {
        if (decodeVpnRecoveryIntent(encodeVpnRecoveryIntent(intent)) != intent)
            fuzz::broken("an intent written back reads differently", input);
    } catch (...) {
        fuzz::broken("an intent written back does not read", input);
    }
    return 0;
}
